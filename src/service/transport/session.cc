#include "service/transport/session.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "operations/http_date.h"
#include "service/transport/request_body.h"

namespace tessarind::service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n400 Bad Request";
constexpr std::string_view kNotImplemented =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
    "close\r\n\r\n501 Not "
    "Implemented";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";

// Reads of a body ask the socket for this much at a time, into pieces of
// at most this size.
constexpr std::size_t kBodyReadSize = 64 << 10;
// What the watching read keeps of a pipelined request while a handler works.
constexpr std::size_t kWatchLimit = 64 << 10;

// Whether a session's stream is TLS over a socket.
template <class Socket>
constexpr bool kTls = false;
template <class Next>
constexpr bool kTls<asio::ssl::stream<Next>> = true;

// How long a connection ending after a reply keeps reading what the client
// still sends (and, over TLS, waits for its close_notify).
constexpr std::chrono::milliseconds kLinger{500};

}  // namespace

// ---- Session ----

template <class Socket>
Session<Socket>::Session(Socket socket, ServerState& state, std::string remote)
    : socket_(std::move(socket)),
      readTimer_(socket_.get_executor()),
      writeTimer_(socket_.get_executor()),
      state_(state),
      remote_(std::move(remote)) {}

template <class Socket>
Session<Socket>::~Session() {
  state_.registry.remove(this);
}

template <class Socket>
void Session<Socket>::start() {
  readRequest();
}

template <class Socket>
void Session<Socket>::closeIfIdle(bool force) {
  asio::post(socket_.get_executor(), [self = this->shared_from_this(), force] {
    if (force || (self->waitingForRequest_ && self->buffer_.size() == 0)) self->close();
  });
}

template <class Socket>
void Session<Socket>::readRequest() {
  if (state_.stopping || closed_) return close();
  // The room a body read took is given back between requests.
  if (buffer_.size() == 0 && buffer_.capacity() > 4096) buffer_.shrink_to_fit();
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(state_.settings.headerLimit));
  parser_->body_limit(boost::none);
  headerScanned_ = 0;
  lengthTooLarge_ = false;
  readDeadline_ = state_.settings.readTimeout.count() > 0
                      ? std::optional(Clock::now() + state_.settings.readTimeout)
                      : std::nullopt;
  waitingForRequest_ = true;
  parseHeader();
}

// The parser reads nothing of a header until all of it is in hand; lengths
// beyond what it can hold are capped before it does (see capContentLengths).
template <class Socket>
void Session<Socket>::parseHeader() {
  if (closed_) return close();
  beast::error_code ec = http::error::need_more;
  if (buffer_.size() > 0) {
    const std::string_view bytes(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    const std::size_t end = headerEnd(bytes, headerScanned_);
    headerScanned_ = end == std::string_view::npos ? bytes.size() : end;
    if (end != std::string_view::npos &&
        capContentLengths(static_cast<char*>(buffer_.data().data()), end)) {
      lengthTooLarge_ = true;
    }
    const std::size_t used = parser_->put(buffer_.data(), ec);
    buffer_.consume(used);
    headerScanned_ = used > headerScanned_ ? 0 : headerScanned_ - used;
    if (!ec && !parser_->is_header_done()) ec = http::error::need_more;
  }
  if (ec != http::error::need_more) return onHeader(ec);
  armRead();
  const std::size_t size = beast::read_size(buffer_, 65536);
  socket_.async_read_some(buffer_.prepare(size), [self = this->shared_from_this()](
                                                     beast::error_code error, std::size_t n) {
    self->readDone();
    self->buffer_.commit(n);
    // Over TLS a client that closes without its close_notify ends the stream
    // all the same.
    if (error == asio::ssl::error::stream_truncated) error = asio::error::eof;
    if (error == asio::error::eof) {
      error = self->parser_->got_some() || self->buffer_.size() > 0 ? http::error::partial_message
                                                                    : http::error::end_of_stream;
    }
    if (error) return self->onHeader(error);
    self->parseHeader();
  });
}

// The read timer closes the connection when a read (or a wait for room to
// read into) is still pending at the read deadline.
template <class Socket>
void Session<Socket>::armRead() {
  readPending_ = true;
  if (!readDeadline_) return;
  readTimer_.expires_at(*readDeadline_);
  readTimer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
    if (ec || !self->readPending_ || !self->readDeadline_ || Clock::now() < *self->readDeadline_)
      return;
    self->close();
  });
}

template <class Socket>
void Session<Socket>::readDone() {
  readPending_ = false;
  readTimer_.cancel();
}

template <class Socket>
void Session<Socket>::onHeader(beast::error_code ec) {
  readDone();
  waitingForRequest_ = false;
  if (ec) {
    if (ec == http::error::header_limit) return refuse(kHeaderTooLarge);
    // A TLS failure (a bad record, say) leaves nothing a reply could go over.
    if (closed_ || ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
        ec.category() == asio::error::get_ssl_category()) {
      return close();
    }
    return refuse(kBadRequest);
  }
  auto req = std::make_shared<Request>();
  req->target = std::move(parser_->target);
  if (req->target == "*" && parser_->method != "OPTIONS") return refuse(kBadRequest);
  if (req->target != "*") {
    auto split = splitTarget(req->target);
    if (!split) return refuse(kBadRequest);
    req->path = std::move(split->path);
    req->rawQuery = std::move(split->rawQuery);
  }
  if (req->target == "*") req->path = "*";
  req->method = std::move(parser_->method);
  req->proto = parser_->version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  req->remoteAddr = remote_;
  req->headers = std::move(parser_->headers);
  headerCharge_ = HeaderCharge(state_.headerBytes);
  headerCharge_.add(parser_->headerBytes);
  const auto length = parser_->content_length();
  switch (framingStatus(req->headers, parser_->version, length.has_value())) {
    case 0: break;
    case 501: return refuse(kNotImplemented);
    default: return refuse(kBadRequest);
  }
  rule_ = bodyRuleOf(state_, *req);
  if (length) {
    const bool tooLarge = lengthTooLarge_ || *length > static_cast<std::uint64_t>(INT64_MAX);
    // Without a cap nothing would refuse it: it could only be waited for.
    if (tooLarge && rule_.cap <= 0) return refuse(kBadRequest);
    req->contentLength = tooLarge ? INT64_MAX : static_cast<std::int64_t>(*length);
  }
  keepAlive_ = parser_->keep_alive();
  expectContinue_ = parser_->version >= 11 && !parser_->is_done() &&
                    beast::iequals(req->headers.Get("Expect"), "100-continue");
  isHead_ = req->method == "HEAD";
  cancel_ = req->cancel;
  armWrite();
  if (state_.settings.writeTimeout.count() > 0) req->replyDeadline = writeDeadline_;

  if (!rule_.read) {
    req->body = parser_->is_done() ? emptyBody() : bodyNotRead();
    return dispatch(std::move(req), false);
  }
  // The handler sees the head first (the middleware chain): nothing of the
  // body is read, and no room granted for it, unless it asks for the body.
  // So does a request without a body: what its handling fetches from
  // elsewhere is started once its head is through.
  req->bodyPending = true;
  req->body = bodyNotRead();
  req_ = req;
  dispatch(std::move(req), true);
}

// The request's handler wants its body: it is read now, then the stage the
// handler left runs with it.
template <class Socket>
void Session<Socket>::bodyWanted(std::shared_ptr<ResponseWriter> w) {
  waiting_ = std::move(w);
  body_ = std::make_shared<RequestBody>(state_.budget.open(clientAddress(remote_)));
  ++bodySerial_;
  if (rule_.cap > 0 && req_->contentLength > rule_.cap) {
    // Refused unread by its handler; the connection ends after the reply.
    body_->cutShort(rule_.pastCap);
    expectContinue_ = false;
    return bodyRead();
  }
  readBody();
}

template <class Socket>
void Session<Socket>::bodyRead() {
  req_->bodyPending = false;
  req_->body = RequestBody::reader(std::move(body_));
  dispatch(std::move(req_), true, std::move(waiting_));
}

// Reads the body piece by piece, each piece's room granted by the budget
// first, then hands the request to a worker.
template <class Socket>
void Session<Socket>::readBody() {
  if (closed_) return close();
  const bool full = rule_.cap > 0 && static_cast<std::int64_t>(body_->size()) > rule_.cap;
  if (parser_->is_done() || full) {
    // A body cut at its limit is refused by its handler; the connection
    // ends after the reply.
    if (full) body_->cutShort(rule_.pastCap);
    return bodyRead();
  }
  if (body_->room() == 0) {
    std::uint64_t want = body_->size() == 0 ? kFirstBodyRoom : kBodyReadSize;
    if (req_->contentLength >= 0)
      want = std::min<std::uint64_t>(want, req_->contentLength - body_->size());
    if (rule_.cap > 0) want = std::min<std::uint64_t>(want, rule_.cap + 1 - body_->size());
    const auto n = static_cast<std::size_t>(want);
    armRead();  // a wait for room counts against the read deadline
    const bool granted = body_->share().ask(n, [self = this->shared_from_this(),
                                                serial = bodySerial_, n] {
      asio::post(self->socket_.get_executor(), [self, serial, n] { self->roomGranted(serial, n); });
    });
    if (!granted) return;
    body_->addPiece(n);
  }
  if (expectContinue_) {  // the client waits for this before sending the body
    expectContinue_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    armRead();
    return asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                             [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                               self->readDone();
                               if (ec) return self->close();
                               self->readBody();
                             });
  }
  if (buffer_.capacity() < kBodyReadSize) buffer_.reserve(kBodyReadSize);
  parser_->data = body_->end();
  parser_->space = body_->room();
  parseBody();
}

// Gives the parser what is in hand, reading more while it needs more. The
// parser takes a chunk's size line, or the trailer section, only once it is
// whole: while it waits for one, the reads stop at the line's or section's
// bound, and one still not ended there is refused.
template <class Socket>
void Session<Socket>::parseBody() {
  std::size_t size = kBodyReadSize;
  if (buffer_.size() > 0) {
    beast::error_code ec;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (ec != http::error::need_more) {
      // The next step runs from the queue, not deeper on the stack: a
      // buffer of tiny chunks takes many.
      return asio::post(socket_.get_executor(),
                        [self = this->shared_from_this(), ec] { self->bodyParsed(ec); });
    }
    if (parser_->chunked()) {
      const std::string_view pending(static_cast<const char*>(buffer_.data().data()),
                                     buffer_.size());
      const std::size_t room = chunkFramingRoom(pending, state_.settings.headerLimit);
      if (room == 0) return bodyParsed(http::error::header_limit);
      size = std::min(size, room);
    }
  }
  // Nothing pending, the next line to come: a read takes no more than its
  // bound, so that a line that never ends is refused within it.
  if (buffer_.size() == 0 && parser_->betweenChunks()) size = std::min(size, kChunkLineLimit);
  armRead();
  socket_.async_read_some(buffer_.prepare(size),
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->readDone();
                            self->buffer_.commit(n);
                            // Over TLS a client that closes without its close_notify ends the
                            // stream all the same; either way the body ended early.
                            if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
                              ec = http::error::partial_message;
                            if (ec) return self->bodyParsed(ec);
                            if (self->closed_) return self->close();
                            self->parseBody();
                          });
}

template <class Socket>
void Session<Socket>::bodyParsed(beast::error_code ec) {
  if (closed_) return close();
  if (ec == http::error::need_buffer) ec = {};
  body_->filled(body_->room() - parser_->space);
  // The stream ended before the body did (the client shut its sending side,
  // or a TLS peer closed): the handler gets the bytes that came and then the
  // read error, and its reply still goes out. A client that went away
  // altogether never reads it.
  if (ec == http::error::partial_message) {
    body_->cutShort(operations::Failure::Plain("unexpected EOF"));
    sendingEnded_ = true;
    return bodyRead();
  }
  // A chunk's size line or the trailer section past its bound.
  if (ec == http::error::header_limit) {
    dropRequest();
    return refuse(kBadRequest);
  }
  // A client that stops sending, or resets the connection, gets no answer.
  if (ec) return close();
  readBody();
}

template <class Socket>
void Session<Socket>::roomGranted(std::uint64_t serial, std::size_t n) {
  // A body dropped meanwhile gave its room back as it went.
  if (closed_ || !body_ || serial != bodySerial_) return;
  readDone();
  body_->addPiece(n);
  readBody();
}

// Runs the handler (or the stage it left for once the body is in hand) on
// its pool, then writes its response on the strand, or reads the body the
// handler asked for. While the request's head alone is handled the socket
// is not watched: what the client sends meanwhile is its body.
template <class Socket>
void Session<Socket>::dispatch(std::shared_ptr<Request> req, bool takesBody,
                               std::shared_ptr<ResponseWriter> w) {
  handling_ = true;
  const bool headOnly = req->bodyPending;
  if (!w) {
    w = std::make_shared<ResponseWriter>();
    w->delivery.expect();
  }
  dispatchRequest(
      state_, std::move(req), std::move(w), takesBody, remote_,
      [self = this->shared_from_this()](std::shared_ptr<ResponseWriter> done, bool aborted) {
        asio::post(self->socket_.get_executor(),
                   [self, done, aborted] { self->handlerDone(done, aborted); });
      });
  if (!headOnly) watch();
}

template <class Socket>
void Session<Socket>::handlerDone(const std::shared_ptr<ResponseWriter>& w, bool aborted) {
  handling_ = false;
  if (aborted || closed_) {
    cancel_.reset();
    headerCharge_.release();
    return close();
  }
  if (w->afterBody && req_ && req_->bodyPending) {
    return afterWatch([self = this->shared_from_this(), w] { self->bodyWanted(w); });
  }
  cancel_.reset();
  headerCharge_.release();
  req_.reset();  // a body nobody asked for is not read: the connection ends after the reply
  writeResponse(w);
}

// While the handler works, a read stays pending on the socket: bytes that
// come are the next pipelined request, kept for its parse (up to a bound,
// past which the socket is no longer watched); an error means the client
// went away, and the request is cancelled. So does the stream's end during
// work on a body (image work): a client that has stopped sending may be
// gone altogether, and that work is dear. A request without a body is
// answered all the same (its work is cheap), and the connection ends after.
template <class Socket>
void Session<Socket>::watch() {
  if (closed_ || watching_ || !handling_ || sendingEnded_ || buffer_.size() >= kWatchLimit) return;
  watching_ = true;
  socket_.async_read_some(buffer_.prepare(kWatchLimit - buffer_.size()),
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                            self->watched(ec, n);
                          });
}

template <class Socket>
void Session<Socket>::watched(beast::error_code ec, std::size_t n) {
  watching_ = false;
  buffer_.commit(n);
  if (closed_) return close();
  if (ec && ec != asio::error::operation_aborted) {
    peerGone_ = true;
    // Once the handler is done its reply still goes out to a client that
    // only ended its sending side.
    const bool sendingShut = ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
    if (handling_ && (rule_.read || !sendingShut)) return close();
  }
  if (handling_ && !ec) return watch();
  if (auto next = std::exchange(afterWatch_, nullptr)) next();
}

// Runs `next` once no watching read is pending. A closed session runs
// nothing more: `next` holds the session, and kept here it would keep it
// (and its place among the server's sessions) long after its socket.
template <class Socket>
void Session<Socket>::afterWatch(std::function<void()> next) {
  if (!watching_) return next();
  if (closed_) return;
  afterWatch_ = std::move(next);
  beast::error_code ec;
  beast::get_lowest_layer(socket_).cancel(ec);  // nothing else is pending: the watch ends at once
}

template <class Socket>
void Session<Socket>::armWrite() {
  if (state_.settings.writeTimeout.count() <= 0) return;
  writeDeadline_ = Clock::now() + state_.settings.writeTimeout;
  writeTimer_.expires_at(writeDeadline_);
  writeTimer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
    if (ec || Clock::now() < self->writeDeadline_) return;
    self->close();  // and the request's work is cancelled
  });
}

// Writes the handler's reply, and reports what became of it: written, or
// (dropped with the connection) the client gone first.
template <class Socket>
void Session<Socket>::writeResponse(std::shared_ptr<ResponseWriter> writer) {
  if (closed_) return close();
  ResponseWriter& w = *writer;
  const int status = w.status();
  if (status < 100 || status > 999) {
    log("http: invalid status code " + std::to_string(status) + " from the handler for " + remote_);
    w.delivery.report(Delivery::kUnsendable);
    return close();
  }
  auto res = std::make_shared<http::response<http::string_body>>();
  res->version(11);
  res->result(static_cast<unsigned>(status));
  try {
    for (const auto& [name, value] : w.Header().All()) {
      if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Connection")) continue;
      if (!isFieldName(name)) {
        log("http: invalid header field name " + std::string(name) + " dropped");
        continue;
      }
      res->insert(name, sanitizeValue(value));
    }
  } catch (const std::exception& e) {  // a field Beast cannot hold (over 64 KiB)
    log("http: response header refused for " + remote_ + ": " + e.what());
    w.delivery.report(Delivery::kUnsendable);
    return close();
  }
  if (!w.Header().Has("Date"))
    res->set(http::field::date, operations::httpDate(std::chrono::system_clock::now()));
  const bool bodyless = (status >= 100 && status < 200) || status == 204 || status == 304;
  if (!bodyless) {
    res->set(http::field::content_length, std::to_string(w.body().size()));
    if (!isHead_) res->body() = std::move(w.body());
  }
  // A body left unread ends the connection after the reply.
  const bool keep = keepAlive_ && !state_.stopping && parser_->is_done() && !peerGone_;
  res->keep_alive(keep);
  http::async_write(
      socket_, *res,
      [self = this->shared_from_this(), res, keep, writer](beast::error_code ec, std::size_t) {
        self->writeTimer_.cancel();
        if (ec) return self->close();
        writer->delivery.report(Delivery::kWritten);
        self->afterWatch([self, keep] {
          if (self->peerGone_) return self->close();
          if (!keep) return self->lingerClose();
          self->readRequest();
        });
      });
}

template <class Socket>
void Session<Socket>::refuse(std::string_view reply) {
  readDone();
  if (closed_) return close();
  auto text = std::make_shared<std::string>(reply);
  armWrite();
  asio::async_write(socket_, asio::buffer(*text),
                    [self = this->shared_from_this(), text](beast::error_code ec, std::size_t) {
                      self->writeTimer_.cancel();
                      if (ec) return self->close();
                      self->lingerClose();
                    });
}

// Ends the connection after a reply without losing it to a reset: the
// sending side is shut (over TLS after a close_notify), then whatever the
// client still sends (an unread body) is read and dropped for a moment
// before the socket closes.
template <class Socket>
void Session<Socket>::lingerClose() {
  if (closed_) return;
  readDeadline_ = Clock::now() + kLinger;
  armRead();
  const auto shutSending = [this] {
    beast::error_code ec;
    beast::get_lowest_layer(socket_).shutdown(asio::socket_base::shutdown_send, ec);
    discard();
  };
  if constexpr (kTls<Socket>) {
    // Waits for the client's close_notify as well, within the linger; what
    // comes instead (the rest of a body) ends the wait, and the bytes after
    // are dropped unread.
    socket_.async_shutdown([self = this->shared_from_this(), shutSending](beast::error_code) {
      if (self->closed_) return;
      shutSending();
    });
  } else {
    shutSending();
  }
}

template <class Socket>
void Session<Socket>::discard() {
  auto scratch = std::make_shared<std::array<char, 16384>>();
  beast::get_lowest_layer(socket_).async_read_some(
      asio::buffer(*scratch),
      [self = this->shared_from_this(), scratch](beast::error_code ec, std::size_t) {
        if (ec) {
          self->readDone();
          return self->close();
        }
        self->discard();
      });
}

template <class Socket>
void Session<Socket>::close() {
  if (closed_) return;
  closed_ = true;
  dropRequest();
  afterWatch_ = nullptr;  // what waited for the watch's end holds the session
  beast::error_code ec;
  auto& socket = beast::get_lowest_layer(socket_);
  socket.shutdown(asio::socket_base::shutdown_both, ec);
  socket.close(ec);
  readTimer_.cancel();
  writeTimer_.cancel();
}

// Nobody can receive the request's result now: its work is cancelled, and
// its body's room (or its wait for room) is given back.
template <class Socket>
void Session<Socket>::dropRequest() {
  if (cancel_) cancel_->cancel();
  req_.reset();
  body_.reset();
  waiting_.reset();
  if (!handling_) headerCharge_.release();  // else once its handler is done with the fields
}

template <class Socket>
void Session<Socket>::log(const std::string& message) {
  if (state_.settings.log) state_.settings.log(message);
}

template <class Socket>
void startHttp1Session(Socket socket, ServerState& state, std::string remote) {
  auto session = std::make_shared<Session<Socket>>(std::move(socket), state, std::move(remote));
  state.registry.add(session);
  session->start();
}

template void startHttp1Session(TcpSocket, ServerState&, std::string);
template void startHttp1Session(LocalSocket, ServerState&, std::string);
template void startHttp1Session(TlsTcpStream, ServerState&, std::string);
template void startHttp1Session(TlsLocalStream, ServerState&, std::string);
template class Session<TcpSocket>;
template class Session<LocalSocket>;
template class Session<TlsTcpStream>;
template class Session<TlsLocalStream>;

}  // namespace tessarind::service
