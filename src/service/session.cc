/*
 * Drives one HTTP connection on its own strand. It reads a request header, then reads a small
 * declared body in advance into a PrefetchedBody, or else gives the handler a blocking reader that
 * pulls body bytes through the strand. It runs the handler on the worker pool, writes the reply
 * back on the strand, and reads the next request. Read and write timers close the connection when
 * a deadline passes while an operation is pending, and malformed headers get a canned reply and a
 * lingering close. closed_ is checked by each step, and the Registry holds only weak references,
 * so shutdown can list live sessions without keeping them alive.
 */
#include "service/session.h"

#include <array>
#include <cstdint>
#include <exception>
#include <future>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "service/http_date.h"
#include "service/prefetched_body.h"

namespace tessarind::service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Written verbatim by refuse; each says Connection: close because refuse always ends with
// lingerClose.
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";

// Reads of a body ask the socket for this much at a time.
constexpr std::size_t kBodyReadSize = 64 << 10;

}  // namespace

// ---- Registry ----

void Registry::add(const std::shared_ptr<SessionBase>& s) {
  // Keyed by the raw pointer so the destructor can remove the entry after shared_from_this no
  // longer works.
  std::lock_guard lock(mu);
  sessions.emplace(s.get(), s);
}

void Registry::remove(const SessionBase* s) {
  std::lock_guard lock(mu);
  sessions.erase(s);
  // Wakes any thread waiting on cv for the map to empty.
  cv.notify_all();
}

std::vector<std::shared_ptr<SessionBase>> Registry::live() {
  std::lock_guard lock(mu);
  std::vector<std::shared_ptr<SessionBase>> out;
  for (auto& [_, weak] : sessions) {
    // A session whose last owner is gone but whose destructor has not yet run fails to lock and is
    // skipped.
    if (auto s = weak.lock()) out.push_back(std::move(s));
  }
  return out;
}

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
  // Runs once the last handler capturing the session completes, because the registry holds only
  // weak references.
  state_.registry.remove(this);
}

template <class Socket>
void Session<Socket>::start() {
  readRequest();
}

template <class Socket>
void Session<Socket>::closeIfIdle(bool force) {
  // The check runs on the strand, where the session's fields are touched, and self keeps the
  // session alive until it runs; bytes of a pipelined request already in buffer_ count as a
  // started request.
  asio::post(socket_.get_executor(), [self = this->shared_from_this(), force] {
    if (force || (self->waitingForRequest_ && self->buffer_.size() == 0)) self->close();
  });
}

template <class Socket>
void Session<Socket>::readRequest() {
  if (state_.stopping || closed_) return close();
  // The room a body read took is given back between requests.
  if (buffer_.size() == 0 && buffer_.capacity() > 4096) buffer_.shrink_to_fit();
  // A parser handles one message, so each request gets a fresh one.
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(state_.settings.headerLimit));
  parser_->body_limit(boost::none);
  // One deadline covers the whole header read, not each socket read; a zero or negative timeout
  // disables it.
  readDeadline_ = state_.settings.readTimeout.count() > 0
                      ? std::optional(Clock::now() + state_.settings.readTimeout)
                      : std::nullopt;
  waitingForRequest_ = true;
  armRead();
  http::async_read_header(socket_, buffer_, *parser_,
                          [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                            self->onHeader(ec);
                          });
}

// The read timer closes the connection when a read is still pending at the
// read deadline.
template <class Socket>
void Session<Socket>::armRead() {
  readPending_ = true;
  if (!readDeadline_) return;
  readTimer_.expires_at(*readDeadline_);
  readTimer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
    // The completion may be queued after readDone or after a new deadline was set, so it closes
    // only if a read is still pending and the current deadline has passed.
    if (ec || !self->readPending_ || !self->readDeadline_ || Clock::now() < *self->readDeadline_) return;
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
    // Closing, a clean end of stream, a reset or an aborted read (which close causes) ends the
    // connection without a reply.
    if (closed_ || ec == http::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
      return close();
    }
    return refuse(kBadRequest);
  }
  auto req = std::make_shared<Request>();
  req->target = std::move(parser_->target);
  // The asterisk form is accepted only for OPTIONS, and such a request never reaches the handler.
  if (req->target == "*" && parser_->method != "OPTIONS") return refuse(kBadRequest);
  if (req->target != "*" && !splitTarget(req->target, req->path, req->rawQuery)) return refuse(kBadRequest);
  if (req->target == "*") req->path = "*";
  req->method = std::move(parser_->method);
  req->proto = parser_->version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  req->remoteAddr = remote_;
  req->headers = std::move(parser_->headers);
  if (auto length = parser_->content_length()) req->contentLength = static_cast<std::int64_t>(*length);
  keepAlive_ = parser_->keep_alive();
  // Only HTTP/1.1 or later with body bytes still to come; the 100 Continue is sent lazily by
  // readBody when the handler first reads.
  expectContinue_ = parser_->version >= 11 && !parser_->is_done() &&
                    beast::iequals(req->headers.Get("Expect"), "100-continue");
  isHead_ = req->method == "HEAD";
  // Armed here, so the write deadline covers the handler's running time as well as the write.
  armWrite();

  const auto length = parser_->content_length();
  const std::size_t limit = state_.settings.bodyPrefetchLimit;
  // A body is read ahead only if it has a declared nonzero length no larger than the limit, no 100
  // Continue is awaited, and the shared byte budget can take it; chunked bodies always use the
  // blocking reader.
  if (length && *length > 0 && *length <= limit && !expectContinue_ &&
      PrefetchedBody::reserve(state_.prefetched, static_cast<std::size_t>(*length),
                              state_.settings.bodyPrefetchBudget)) {
    auto body = std::make_shared<PrefetchedBody>(static_cast<std::size_t>(*length), state_.prefetched);
    return prefetch(std::move(req), std::move(body), 0);
  }
  // The reader captures self, so the session lives while the handler holds req->body.
  req->body = [self = this->shared_from_this()](char* buf, std::size_t n) { return self->readBodyBlocking(buf, n); };
  dispatch(std::move(req));
}

// Reads the whole body into `body`, then hands the request to a worker.
template <class Socket>
void Session<Socket>::prefetch(std::shared_ptr<Request> req, std::shared_ptr<PrefetchedBody> body, std::size_t got) {
  if (closed_) return close();
  if (buffer_.capacity() < kBodyReadSize) buffer_.reserve(kBodyReadSize);
  // The parser writes body bytes straight into the body's storage at offset got, counting space
  // down as it fills.
  parser_->data = body->data() + got;
  parser_->space = body->size() - got;
  armRead();
  http::async_read_some(socket_, buffer_, *parser_,
                        [self = this->shared_from_this(), req = std::move(req), body = std::move(body)](
                            beast::error_code ec, std::size_t) mutable {
                          self->readDone();
                          // need_buffer means the given space is full, which is expected here.
                          if (ec == http::error::need_buffer) ec = {};
                          // A client that stops sending or goes away gets no answer.
                          if (ec) return self->close();
                          // For a 1000-byte body with 300 bytes of space left, filled is 700 and
                          // the next call continues at offset 700.
                          const std::size_t filled = body->size() - self->parser_->space;
                          if (!self->parser_->is_done())
                            return self->prefetch(std::move(req), std::move(body), filled);
                          req->body = [body = std::move(body)](char* buf, std::size_t n) -> operations::Expected<std::size_t> {
                            return body->read(buf, n);
                          };
                          self->dispatch(std::move(req));
                        });
}

// Runs the handler on a worker, then writes its response on the strand.
template <class Socket>
void Session<Socket>::dispatch(std::shared_ptr<Request> req) {
  auto self = this->shared_from_this();
  // The handler runs on the worker pool, off the strand, so it may block on readBodyBlocking.
  asio::post(*state_.workers, [self, req] {
    auto w = std::make_shared<ResponseWriter>();
    bool aborted = false;
    if (req->target == "*") {
      w->WriteHeader(200);  // OPTIONS *: the server's own answer
    } else {
      try {
        self->state_.handler(*req, *w);
      } catch (const std::exception& e) {
        aborted = true;
        self->log(std::string("http: panic serving ") + self->remote_ + ": " + e.what());
      } catch (...) {
        aborted = true;
        self->log("http: panic serving " + self->remote_);
      }
    }
    // Cleared on the worker before the reply is posted, so the captured session is not held by the
    // request after the handler returns.
    req->body = nullptr;  // the reader holds the session
    asio::post(self->socket_.get_executor(), [self, w, aborted] {
      // A handler that threw gets no reply; the connection is closed instead.
      if (aborted) return self->close();
      self->writeResponse(*w);
    });
  });
}

template <class Socket>
void Session<Socket>::armWrite() {
  // A zero or negative timeout leaves no write deadline.
  if (state_.settings.writeTimeout.count() <= 0) return;
  writeDeadline_ = Clock::now() + state_.settings.writeTimeout;
  writeTimer_.expires_at(writeDeadline_);
  writeTimer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
    // The time check ignores a completion that was queued before the deadline moved.
    if (ec || Clock::now() < self->writeDeadline_) return;
    self->close();
  });
}

// Runs on a worker thread: reads through the session's strand and waits.
template <class Socket>
operations::Expected<std::size_t> Session<Socket>::readBodyBlocking(char* buf, std::size_t n) {
  // A zero-length read returns at once without a trip through the strand.
  if (n == 0) return std::size_t{0};
  auto done = std::make_shared<std::promise<operations::Expected<std::size_t>>>();
  auto result = done->get_future();
  asio::post(socket_.get_executor(), [self = this->shared_from_this(), buf, n, done] {
    self->readBody(buf, n, [done](operations::Expected<std::size_t> r) { done->set_value(std::move(r)); });
  });
  // Blocks the worker until the strand completes the read; a caller on the strand would wait on a
  // post that cannot start.
  return result.get();
}

template <class Socket>
void Session<Socket>::readBody(char* buf, std::size_t n, BodyDone done) {
  // After a failure or a close, each later read fails with the same error.
  if (bodyFailed_ || closed_) return done(operations::Fail(operations::Failure::Plain("http: connection closed")));
  // Zero signals the end of the body to the handler.
  if (parser_->is_done()) return done(std::size_t{0});
  if (expectContinue_) {  // the client waits for this before sending the body
    expectContinue_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    // Once the 100 Continue is written the read is retried; a failed write sets bodyFailed_, so
    // the retry reports the failure.
    return asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                             [self = this->shared_from_this(), buf, n, done = std::move(done)](
                                 beast::error_code ec, std::size_t) mutable {
                               if (ec) self->bodyFailed_ = true;
                               self->readBody(buf, n, std::move(done));
                             });
  }
  if (buffer_.capacity() < kBodyReadSize) buffer_.reserve(kBodyReadSize);
  // Body bytes go straight into the caller's buffer, with no copy through the session.
  parser_->data = buf;
  parser_->space = n;
  armRead();
  http::async_read_some(
      socket_, buffer_, *parser_,
      [self = this->shared_from_this(), buf, n, done = std::move(done)](beast::error_code ec, std::size_t) mutable {
        self->readDone();
        if (ec == http::error::need_buffer) ec = {};
        if (ec) {
          self->bodyFailed_ = true;
          // closed_ set during a read means the read timer closed the connection, so it is
          // reported as a timeout.
          const std::string why = self->closed_ ? std::string("i/o timeout") : ec.message();
          return done(operations::Fail(operations::Failure::Plain("http: reading the request body: " + why)));
        }
        const std::size_t got = n - self->parser_->space;
        // A read that delivered no body bytes before the end is repeated, so the handler sees zero
        // only at the end of the body.
        if (got == 0 && !self->parser_->is_done()) return self->readBody(buf, n, std::move(done));
        done(got);
      });
}

template <class Socket>
void Session<Socket>::writeResponse(ResponseWriter& w) {
  if (closed_) return close();
  const int status = w.status();
  // Statuses outside 100 to 999 end the connection without a reply.
  if (status < 100 || status > 999) {
    log("http: invalid status code " + std::to_string(status) + " from the handler for " + remote_);
    return close();
  }
  auto res = std::make_shared<http::response<http::string_body>>();
  res->version(11);
  res->result(static_cast<unsigned>(status));
  try {
    for (const auto& [name, value] : w.Header().All()) {
      // The server sets Content-Length and Connection itself, so the handler's values are dropped.
      if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Connection")) continue;
      if (!isFieldName(name)) {
        log("http: invalid header field name " + name + " dropped");
        continue;
      }
      res->insert(name, sanitizeValue(value));
    }
  } catch (const std::exception& e) {  // a field Beast cannot hold (over 64 KiB)
    log("http: response header refused for " + remote_ + ": " + e.what());
    return close();
  }
  if (!w.Header().Has("Date")) res->set(http::field::date, httpDate(std::chrono::system_clock::now()));
  // 1xx, 204 and 304 replies get neither a body nor a Content-Length.
  const bool bodyless = (status >= 100 && status < 200) || status == 204 || status == 304;
  if (!bodyless) {
    // A HEAD reply carries the length of the body it would have had, but no body.
    res->set(http::field::content_length, std::to_string(w.body().size()));
    if (!isHead_) res->body() = std::move(w.body());
  }
  // A body the handler left unread ends the connection after the reply.
  const bool keep = keepAlive_ && !state_.stopping && parser_->is_done() && !bodyFailed_;
  res->keep_alive(keep);
  // res is captured so the message outlives the asynchronous write.
  http::async_write(socket_, *res, [self = this->shared_from_this(), res, keep](beast::error_code ec, std::size_t) {
    self->writeTimer_.cancel();
    if (ec) return self->close();
    if (!keep) return self->lingerClose();
    // A kept connection goes straight on to the next request, so pipelined requests are answered
    // in order.
    self->readRequest();
  });
}

template <class Socket>
void Session<Socket>::refuse(std::string_view reply) {
  // The header read is over, so its timer is stopped before the reply goes out.
  readDone();
  // Copied into a shared string so the bytes live until the asynchronous write completes.
  auto text = std::make_shared<std::string>(reply);
  armWrite();
  asio::async_write(socket_, asio::buffer(*text), [self = this->shared_from_this(), text](beast::error_code ec, std::size_t) {
    self->writeTimer_.cancel();
    if (ec) return self->close();
    self->lingerClose();
  });
}

// Ends the connection after a reply without losing it to a reset: the
// sending side is shut, then whatever the client still sends (an unread
// body) is read and dropped for a moment before the socket closes.
template <class Socket>
void Session<Socket>::lingerClose() {
  if (closed_) return;
  beast::error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  // The read timer closes the socket if the client is still sending after this.
  readDeadline_ = Clock::now() + std::chrono::milliseconds(500);
  armRead();
  discard();
}

template <class Socket>
void Session<Socket>::discard() {
  // Shared with the handler so the buffer outlives each read.
  auto scratch = std::make_shared<std::array<char, 16384>>();
  socket_.async_read_some(asio::buffer(*scratch), [self = this->shared_from_this(), scratch](beast::error_code ec, std::size_t) {
    // Any error, including the client's end of stream or the timer's close, ends the loop.
    if (ec) {
      self->readDone();
      return self->close();
    }
    self->discard();
  });
}

template <class Socket>
void Session<Socket>::close() {
  // Safe to call repeatedly; only the first call shuts the socket and cancels the timers.
  if (closed_) return;
  closed_ = true;
  // Shutdown and close errors are ignored; pending reads, writes and timer waits complete with
  // operation_aborted.
  beast::error_code ec;
  socket_.shutdown(asio::socket_base::shutdown_both, ec);
  socket_.close(ec);
  readTimer_.cancel();
  writeTimer_.cancel();
}

template <class Socket>
void Session<Socket>::log(const std::string& message) {
  // Messages are dropped when no log function is set.
  if (state_.settings.log) state_.settings.log(message);
}

// Explicit instantiations for both socket kinds, matching the extern declarations in the header.
template class Session<TcpSocket>;
template class Session<LocalSocket>;

}  // namespace tessarind::service
