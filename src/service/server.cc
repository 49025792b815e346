#include "service/server.h"

#include "service/health.h"
#include "service/http_date.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "operations/query.h"

namespace tessarind::service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// A header field name: one or more token characters.
bool isToken(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    const bool ok = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A field value that cannot end its line early: CR and LF become spaces.
std::string sanitizeValue(std::string_view value) {
  std::string out(value);
  for (auto& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// The request target split into the decoded path and the raw query; false
// when the target is not one a request may carry (or its path's %-escapes are
// broken).
bool splitTarget(std::string_view target, std::string& path, std::string& rawQuery) {
  std::string_view rest = target;
  const auto startsWithFold = [&](std::string_view prefix) {
    if (rest.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(rest[i])) != prefix[i]) return false;
    }
    return true;
  };
  if (startsWithFold("http://") || startsWithFold("https://")) {
    const std::size_t authority = rest.find("//") + 2;
    const std::size_t slash = rest.find_first_of("/?", authority);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  } else if (rest.empty() || rest.front() != '/') {
    return false;
  }
  const std::size_t q = rest.find('?');
  if (q != std::string_view::npos) rawQuery = std::string(rest.substr(q + 1));
  return operations::FormDecode(rest.substr(0, q), path, /*plusIsSpace=*/false);
}

// A request parser that keeps the header fields in our own Headers (no
// limit per field beyond the header limit) and copies the body straight
// into the buffer the handler reads into, a piece at a time: with no room
// left it stops with need_buffer, as Beast's buffer_body does.
class RequestParser final : public http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  Headers headers;
  char* data = nullptr;   // where the next body bytes go
  std::size_t space = 0;  // room left there

 private:
  void on_request_impl(http::verb, beast::string_view methodText, beast::string_view targetText, int v,
                       beast::error_code&) override {
    method = std::string(methodText);
    target = std::string(targetText);
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  void on_field_impl(http::field, beast::string_view name, beast::string_view value, beast::error_code&) override {
    headers.Add(std::string_view(name.data(), name.size()), std::string(value));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override { return put(body, ec); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override {
    return put(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  std::size_t put(beast::string_view body, beast::error_code& ec) {
    const std::size_t n = std::min(space, body.size());
    if (n > 0) std::memcpy(data, body.data(), n);
    data += n;
    space -= n;
    if (n < body.size()) ec = http::error::need_buffer;
    return n;
  }
};

struct Registry;

// What the server needs of a session of either socket kind.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Posted to the session's strand: closes the connection when it waits for
  // a request that has not begun; `force` closes it in any case.
  virtual void closeIfIdle(bool force) = 0;
};

// The live sessions, and a way to wait until there are none.
struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<const SessionBase*, std::weak_ptr<SessionBase>> sessions;

  void add(const std::shared_ptr<SessionBase>& s) {
    std::lock_guard lock(mu);
    sessions.emplace(s.get(), s);
  }
  void remove(const SessionBase* s) {
    std::lock_guard lock(mu);
    sessions.erase(s);
    cv.notify_all();
  }
  std::vector<std::shared_ptr<SessionBase>> live() {
    std::lock_guard lock(mu);
    std::vector<std::shared_ptr<SessionBase>> out;
    for (auto& [_, weak] : sessions) {
      if (auto s = weak.lock()) out.push_back(std::move(s));
    }
    return out;
  }
};

struct Shared {
  ServerSettings settings;
  Handler handler;
  Registry registry;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> prefetched{0};  // bytes held by bodies read in advance
  asio::thread_pool* workers = nullptr;
  std::string unixPath;  // the remote address of every Unix-socket request
};

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request";
constexpr std::string_view kHeaderTooLarge =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Connection: close\r\n\r\n431 Request Header Fields Too Large";

// A body read in full before its handler runs, handed out by the request's
// body reader. Its bytes count against the server's budget while it lives.
class PrefetchedBody {
 public:
  PrefetchedBody(std::size_t size, std::atomic<std::size_t>& budget)
      : bytes_(std::make_unique_for_overwrite<char[]>(size)), size_(size), budget_(budget) {}
  ~PrefetchedBody() { budget_ -= size_; }
  PrefetchedBody(const PrefetchedBody&) = delete;
  PrefetchedBody& operator=(const PrefetchedBody&) = delete;

  // Takes `size` bytes of the budget, or gives false when they do not fit.
  static bool reserve(std::atomic<std::size_t>& budget, std::size_t size, std::size_t limit) {
    std::size_t held = budget.load();
    do {
      if (held + size > limit) return false;
    } while (!budget.compare_exchange_weak(held, held + size));
    return true;
  }

  char* data() noexcept { return bytes_.get(); }
  std::size_t size() const noexcept { return size_; }
  std::size_t read(char* buf, std::size_t n) noexcept {
    const std::size_t k = std::min(n, size_ - at_);
    std::memcpy(buf, bytes_.get() + at_, k);
    at_ += k;
    return k;
  }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
  std::size_t at_ = 0;
  std::atomic<std::size_t>& budget_;
};

// Reads of a body ask the socket for this much at a time.
constexpr std::size_t kBodyReadSize = 64 << 10;

template <class Socket>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Socket>> {
 public:
  Session(Socket socket, Shared& shared, std::string remote)
      : socket_(std::move(socket)),
        readTimer_(socket_.get_executor()),
        writeTimer_(socket_.get_executor()),
        shared_(shared),
        remote_(std::move(remote)) {}
  ~Session() override { shared_.registry.remove(this); }

  void start() { readRequest(); }

  void closeIfIdle(bool force) override {
    asio::post(socket_.get_executor(), [self = this->shared_from_this(), force] {
      if (force || (self->waitingForRequest_ && self->buffer_.size() == 0)) self->close();
    });
  }

 private:
  using BodyDone = std::function<void(operations::Expected<std::size_t>)>;

  void readRequest() {
    if (shared_.stopping || closed_) return close();
    // The room a body read took is given back between requests.
    if (buffer_.size() == 0 && buffer_.capacity() > 4096) buffer_.shrink_to_fit();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(shared_.settings.headerLimit));
    parser_->body_limit(boost::none);
    readDeadline_ = shared_.settings.readTimeout.count() > 0
                        ? std::optional(Clock::now() + shared_.settings.readTimeout)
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
  void armRead() {
    readPending_ = true;
    if (!readDeadline_) return;
    readTimer_.expires_at(*readDeadline_);
    readTimer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || !self->readPending_ || !self->readDeadline_ || Clock::now() < *self->readDeadline_) return;
      self->close();
    });
  }
  void readDone() {
    readPending_ = false;
    readTimer_.cancel();
  }

  void onHeader(beast::error_code ec) {
    readDone();
    waitingForRequest_ = false;
    if (ec) {
      if (ec == http::error::header_limit) return refuse(kHeaderTooLarge);
      if (closed_ || ec == http::error::end_of_stream || ec == asio::error::eof ||
          ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
        return close();
      }
      return refuse(kBadRequest);
    }
    auto req = std::make_shared<Request>();
    req->target = std::move(parser_->target);
    if (req->target == "*" && parser_->method != "OPTIONS") return refuse(kBadRequest);
    if (req->target != "*" && !splitTarget(req->target, req->path, req->rawQuery)) return refuse(kBadRequest);
    if (req->target == "*") req->path = "*";
    req->method = std::move(parser_->method);
    req->proto = parser_->version == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req->remoteAddr = remote_;
    req->headers = std::move(parser_->headers);
    if (auto length = parser_->content_length()) req->contentLength = static_cast<std::int64_t>(*length);
    keepAlive_ = parser_->keep_alive();
    expectContinue_ = parser_->version >= 11 && !parser_->is_done() &&
                      beast::iequals(req->headers.Get("Expect"), "100-continue");
    isHead_ = req->method == "HEAD";
    armWrite();

    const auto length = parser_->content_length();
    const std::size_t limit = shared_.settings.bodyPrefetchLimit;
    if (length && *length > 0 && *length <= limit && !expectContinue_ &&
        PrefetchedBody::reserve(shared_.prefetched, static_cast<std::size_t>(*length),
                                shared_.settings.bodyPrefetchBudget)) {
      auto body = std::make_shared<PrefetchedBody>(static_cast<std::size_t>(*length), shared_.prefetched);
      return prefetch(std::move(req), std::move(body), 0);
    }
    req->body = [self = this->shared_from_this()](char* buf, std::size_t n) { return self->readBodyBlocking(buf, n); };
    dispatch(std::move(req));
  }

  // Reads the whole body into `body`, then hands the request to a worker.
  void prefetch(std::shared_ptr<Request> req, std::shared_ptr<PrefetchedBody> body, std::size_t got) {
    if (closed_) return close();
    if (buffer_.capacity() < kBodyReadSize) buffer_.reserve(kBodyReadSize);
    parser_->data = body->data() + got;
    parser_->space = body->size() - got;
    armRead();
    http::async_read_some(socket_, buffer_, *parser_,
                          [self = this->shared_from_this(), req = std::move(req), body = std::move(body)](
                              beast::error_code ec, std::size_t) mutable {
                            self->readDone();
                            if (ec == http::error::need_buffer) ec = {};
                            // A client that stops sending or goes away gets no answer.
                            if (ec) return self->close();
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
  void dispatch(std::shared_ptr<Request> req) {
    auto self = this->shared_from_this();
    asio::post(*shared_.workers, [self, req] {
      auto w = std::make_shared<ResponseWriter>();
      bool aborted = false;
      if (req->target == "*") {
        w->WriteHeader(200);  // OPTIONS *: the server's own answer
      } else {
        try {
          self->shared_.handler(*req, *w);
        } catch (const std::exception& e) {
          aborted = true;
          self->log(std::string("http: panic serving ") + self->remote_ + ": " + e.what());
        } catch (...) {
          aborted = true;
          self->log("http: panic serving " + self->remote_);
        }
      }
      req->body = nullptr;  // the reader holds the session
      asio::post(self->socket_.get_executor(), [self, w, aborted] {
        if (aborted) return self->close();
        self->writeResponse(*w);
      });
    });
  }

  void armWrite() {
    if (shared_.settings.writeTimeout.count() <= 0) return;
    writeDeadline_ = Clock::now() + shared_.settings.writeTimeout;
    writeTimer_.expires_at(writeDeadline_);
    writeTimer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || Clock::now() < self->writeDeadline_) return;
      self->close();
    });
  }

  // Runs on a worker thread: reads through the session's strand and waits.
  operations::Expected<std::size_t> readBodyBlocking(char* buf, std::size_t n) {
    if (n == 0) return std::size_t{0};
    auto done = std::make_shared<std::promise<operations::Expected<std::size_t>>>();
    auto result = done->get_future();
    asio::post(socket_.get_executor(), [self = this->shared_from_this(), buf, n, done] {
      self->readBody(buf, n, [done](operations::Expected<std::size_t> r) { done->set_value(std::move(r)); });
    });
    return result.get();
  }

  void readBody(char* buf, std::size_t n, BodyDone done) {
    if (bodyFailed_ || closed_) return done(operations::Fail(operations::Failure::Plain("http: connection closed")));
    if (parser_->is_done()) return done(std::size_t{0});
    if (expectContinue_) {  // the client waits for this before sending the body
      expectContinue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      return asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                               [self = this->shared_from_this(), buf, n, done = std::move(done)](
                                   beast::error_code ec, std::size_t) mutable {
                                 if (ec) self->bodyFailed_ = true;
                                 self->readBody(buf, n, std::move(done));
                               });
    }
    if (buffer_.capacity() < kBodyReadSize) buffer_.reserve(kBodyReadSize);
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
            const std::string why = self->closed_ ? std::string("i/o timeout") : ec.message();
            return done(operations::Fail(operations::Failure::Plain("http: reading the request body: " + why)));
          }
          const std::size_t got = n - self->parser_->space;
          if (got == 0 && !self->parser_->is_done()) return self->readBody(buf, n, std::move(done));
          done(got);
        });
  }

  void writeResponse(ResponseWriter& w) {
    if (closed_) return close();
    const int status = w.status();
    if (status < 100 || status > 999) {
      log("http: invalid status code " + std::to_string(status) + " from the handler for " + remote_);
      return close();
    }
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(status));
    try {
      for (const auto& [name, value] : w.Header().All()) {
        if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Connection")) continue;
        if (!isToken(name)) {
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
    const bool bodyless = (status >= 100 && status < 200) || status == 204 || status == 304;
    if (!bodyless) {
      res->set(http::field::content_length, std::to_string(w.body().size()));
      if (!isHead_) res->body() = std::move(w.body());
    }
    // A body the handler left unread ends the connection after the reply.
    const bool keep = keepAlive_ && !shared_.stopping && parser_->is_done() && !bodyFailed_;
    res->keep_alive(keep);
    http::async_write(socket_, *res, [self = this->shared_from_this(), res, keep](beast::error_code ec, std::size_t) {
      self->writeTimer_.cancel();
      if (ec) return self->close();
      if (!keep) return self->lingerClose();
      self->readRequest();
    });
  }

  void refuse(std::string_view reply) {
    readDone();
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
  void lingerClose() {
    if (closed_) return;
    beast::error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_send, ec);
    readDeadline_ = Clock::now() + std::chrono::milliseconds(500);
    armRead();
    discard();
  }
  void discard() {
    auto scratch = std::make_shared<std::array<char, 16384>>();
    socket_.async_read_some(asio::buffer(*scratch), [self = this->shared_from_this(), scratch](beast::error_code ec, std::size_t) {
      if (ec) {
        self->readDone();
        return self->close();
      }
      self->discard();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    socket_.shutdown(asio::socket_base::shutdown_both, ec);
    socket_.close(ec);
    readTimer_.cancel();
    writeTimer_.cancel();
  }

  void log(const std::string& message) {
    if (shared_.settings.log) shared_.settings.log(message);
  }

  Socket socket_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  Shared& shared_;
  std::string remote_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  std::optional<Clock::time_point> readDeadline_;
  Clock::time_point writeDeadline_;
  bool readPending_ = false;
  bool waitingForRequest_ = false;
  bool keepAlive_ = false;
  bool isHead_ = false;
  bool bodyFailed_ = false;
  bool expectContinue_ = false;
  bool closed_ = false;
};

template <class Socket>
std::string remoteOf(const Socket& s) {
  beast::error_code ec;
  const auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  auto addr = ep.address();
  // A dual-stack listener sees IPv4 clients as v4-mapped IPv6 addresses.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

std::string errorText(const std::error_code& ec) { return lowerFirst(ec.message()); }

}  // namespace

MessageLog stderrMessageLog() {
  return [](std::string_view message) {
    std::string line(message);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  };
}

ServerSettings serverSettings(const ServerOptions& o, MessageLog log) {
  ServerSettings s;
  s.readTimeout = std::chrono::seconds(std::max<std::int64_t>(o.HTTPReadTimeout, 0));
  s.writeTimeout = std::chrono::seconds(std::max<std::int64_t>(o.HTTPWriteTimeout, 0));
  // The worker pool runs the image work: one and a half times the processors
  // the service uses (-cpus, else the CPUs available to the process).
  // (A -cpus far beyond the machine would otherwise ask for that many threads.)
  const int processors = std::clamp(ProcessorCount(), 1, 1024);
  s.workerThreads = static_cast<unsigned>(std::max(2, processors + processors / 2));
  constexpr std::size_t kPrefetch = 8 << 20;
  s.bodyPrefetchLimit = o.MaxAllowedSize > 0 ? std::min<std::size_t>(static_cast<std::size_t>(o.MaxAllowedSize), kPrefetch)
                                             : kPrefetch;
  s.bodyPrefetchBudget = 128 << 20;
  s.log = std::move(log);
  return s;
}

struct HttpServer::Impl {
  Shared shared;  // before the contexts: sessions unregister while those end
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<tcp::acceptor> tcpAcceptor;
  std::optional<unix_socket::acceptor> unixAcceptor;
  asio::thread_pool workers;
  std::vector<std::thread> ioThreads;
  unsigned short boundPort = 0;
  bool serving = false;
  bool stopped = false;

  Impl(ServerSettings settings, Handler handler, unsigned workerCount) : workers(workerCount) {
    shared.settings = std::move(settings);
    shared.handler = std::move(handler);
    shared.workers = &workers;
  }

  template <class Acceptor>
  void accept(Acceptor& acceptor) {
    acceptor.async_accept(asio::make_strand(ioc), [this, &acceptor](beast::error_code ec, auto socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec && !shared.stopping) {
        using Socket = decltype(socket);
        std::string remote;
        if constexpr (std::is_same_v<typename Socket::protocol_type, tcp>) {
          remote = remoteOf(socket);
          // Replies go out as soon as they are written, not held for an ACK.
          beast::error_code ignored;
          socket.set_option(tcp::no_delay(true), ignored);
        } else {
          remote = shared.unixPath;
        }
        auto session = std::make_shared<Session<Socket>>(std::move(socket), shared, std::move(remote));
        shared.registry.add(session);
        session->start();
      } else if (ec) {
        // Too many open files and the like: wait a moment, as HTTP servers do.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      accept(acceptor);
    });
  }

  void closeAcceptors() {
    std::promise<void> done;
    asio::post(ioc, [&] {
      beast::error_code ec;
      if (tcpAcceptor) tcpAcceptor->close(ec);
      if (unixAcceptor) {
        unixAcceptor->close(ec);
        ::unlink(shared.unixPath.c_str());
      }
      done.set_value();
    });
    if (serving) {
      done.get_future().wait();
    } else {
      ioc.poll();
    }
  }

  void stopThreads() {
    workers.join();
    work.reset();
    ioc.stop();
    for (auto& t : ioThreads) t.join();
    ioThreads.clear();
    stopped = true;
  }
};

HttpServer::HttpServer(ServerSettings settings, Handler handler) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  if (settings.ioThreads == 0) settings.ioThreads = std::max(2u, cores / 2);
  if (settings.workerThreads == 0) settings.workerThreads = std::max(2u, cores);
  const unsigned workerCount = settings.workerThreads;
  impl_ = std::make_unique<Impl>(std::move(settings), std::move(handler), workerCount);
}

HttpServer::~HttpServer() {
  if (impl_->stopped) return;
  impl_->shared.stopping = true;
  impl_->closeAcceptors();
  for (auto& s : impl_->shared.registry.live()) s->closeIfIdle(/*force=*/true);
  if (!impl_->serving) return;
  impl_->stopThreads();
}

tl::expected<void, std::string> HttpServer::listen(const ServerOptions& o) {
  auto& ioc = impl_->ioc;
  beast::error_code ec;
  if (!o.UnixSocket.empty()) {
    const std::string& path = o.UnixSocket;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && ::unlink(path.c_str()) != 0) {
      return tl::unexpected("remove " + path + ": " + errorText(std::error_code(errno, std::generic_category())));
    }
    unix_socket::acceptor acceptor(ioc);
    const std::string prefix = "listen unix " + path + ": ";
    if (acceptor.open(unix_socket(), ec); ec) return tl::unexpected(prefix + "socket: " + errorText(ec));
    unix_socket::endpoint endpoint;
    try {
      endpoint = unix_socket::endpoint(path);
    } catch (const std::exception&) {  // longer than a socket address holds
      return tl::unexpected(prefix + "bind: " + errorText(std::make_error_code(std::errc::invalid_argument)));
    }
    if (acceptor.bind(endpoint, ec); ec) return tl::unexpected(prefix + "bind: " + errorText(ec));
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
      return tl::unexpected(prefix + "listen: " + errorText(ec));
    }
    if (::chmod(path.c_str(), 0666) != 0) {
      const std::error_code chmodError(errno, std::generic_category());
      acceptor.close(ec);
      ::unlink(path.c_str());
      return tl::unexpected("chmod " + path + ": " + errorText(chmodError));
    }
    impl_->shared.unixPath = path;
    impl_->unixAcceptor.emplace(std::move(acceptor));
    return {};
  }

  const std::string address = o.Address + ":" + std::to_string(o.Port);
  const std::string prefix = "listen tcp " + address + ": ";
  if (o.Port < 0 || o.Port > 65535) return tl::unexpected("listen tcp: address " + std::to_string(o.Port) + ": invalid port");
  std::string host = o.Address;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  tcp::endpoint endpoint;
  bool dualStack = false;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(o.Port));
    dualStack = true;
  } else if (auto addr = asio::ip::make_address(host, ec); !ec) {
    endpoint = tcp::endpoint(addr, static_cast<unsigned short>(o.Port));
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, std::to_string(o.Port), ec);
    if (ec || results.empty()) return tl::unexpected(prefix + "lookup " + host + ": " + errorText(ec));
    endpoint = results.begin()->endpoint();
  }
  tcp::acceptor acceptor(ioc);
  if (acceptor.open(endpoint.protocol(), ec); ec && dualStack) {
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(o.Port));  // no IPv6 here
    dualStack = false;
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return tl::unexpected(prefix + "socket: " + errorText(ec));
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return tl::unexpected(prefix + "bind: " + errorText(ec));
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return tl::unexpected(prefix + "listen: " + errorText(ec));
  }
  impl_->boundPort = acceptor.local_endpoint(ec).port();
  impl_->tcpAcceptor.emplace(std::move(acceptor));
  return {};
}

unsigned short HttpServer::port() const noexcept { return impl_->boundPort; }

tl::expected<void, std::string> HttpServer::serve(const ServerOptions& o) {
  if (!o.CertFile.empty() && !o.KeyFile.empty()) {
    // TLS goes here: build the TLS settings (which loads the key pair) and
    // run the sessions over an SSL stream on the same listener.
    return tl::unexpected(std::string("TLS is not supported by this build"));
  }
  Impl& impl = *impl_;
  if (!impl.tcpAcceptor && !impl.unixAcceptor) return tl::unexpected(std::string("no listener"));
  impl.work.emplace(impl.ioc.get_executor());
  if (impl.tcpAcceptor) impl.accept(*impl.tcpAcceptor);
  if (impl.unixAcceptor) impl.accept(*impl.unixAcceptor);
  for (unsigned i = 0; i < impl.shared.settings.ioThreads; ++i) {
    impl.ioThreads.emplace_back([&impl] {
      for (;;) {
        try {
          impl.ioc.run();
          return;
        } catch (const std::exception& e) {  // only that connection's work is lost
          if (impl.shared.settings.log) impl.shared.settings.log(std::string("http: ") + e.what());
        }
      }
    });
  }
  impl.serving = true;
  return {};
}

tl::expected<void, std::string> HttpServer::shutdown(std::chrono::milliseconds deadline) {
  Impl& impl = *impl_;
  if (impl.stopped) return {};
  const auto until = Clock::now() + deadline;
  impl.shared.stopping = true;
  impl.closeAcceptors();
  for (auto& s : impl.shared.registry.live()) s->closeIfIdle(/*force=*/false);
  {
    std::unique_lock lock(impl.shared.registry.mu);
    if (!impl.shared.registry.cv.wait_until(lock, until, [&] { return impl.shared.registry.sessions.empty(); })) {
      return tl::unexpected(std::string("context deadline exceeded"));
    }
  }
  if (impl.serving) impl.stopThreads();
  impl.stopped = true;
  return {};
}

void Server(const ServerOptions& o, Handler root, MessageLog log) {
  if (!log) log = stderrMessageLog();
  const auto fail = [&](const std::string& message) {
    log(message);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);  // libvips threads may be working: no static destructors
  };
  // SIGINT and SIGTERM are taken over before the listener opens: a client
  // may connect (and a supervisor signal) as soon as it does, and a signal
  // must then shut down gracefully rather than end the process.
  asio::io_context signals;
  asio::signal_set set(signals, SIGINT, SIGTERM);
  set.async_wait([](beast::error_code, int) {});

  HttpServer server(serverSettings(o, log), std::move(root));
  if (auto listening = server.listen(o); !listening) fail("listen: " + listening.error());

  if (auto serving = server.serve(o); !serving) fail("listen: " + serving.error());
  signals.run();  // returns once the first signal has arrived

  log("Graceful shutdown");
  // The signal set stays installed: further signals are absorbed meanwhile.
  if (auto done = server.shutdown(std::chrono::seconds(5)); !done) fail("Server Shutdown Failed:" + done.error());
}

}  // namespace tessarind::service
