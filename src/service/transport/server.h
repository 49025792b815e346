#pragma once

// The HTTP server, HTTP/1.1 and HTTP/2, plain or over TLS: a listener (TCP
// or a Unix-domain socket), a fixed pool of I/O threads running one session
// per connection and reading each request whole, a pool of worker threads on
// which the handler runs for the routes that take a body (once their body,
// and the bytes they fetch from elsewhere, are in hand), and a small pool of
// its own for all other requests and for the heads of those that take a
// body, so that neither a slow client, a slow origin nor slow image work
// holds up another connection or the service routes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "service/transport/http.h"

namespace tessarind::service {

// Where the server's own messages go (one message per call, no line feed).
using MessageLog = std::function<void(std::string_view message)>;
MessageLog stderrMessageLog();

struct ServerSettings {
  std::chrono::seconds readTimeout{0};  // headers, body and idle keep-alive waits; 0: none
  std::chrono::seconds writeTimeout{
      0};  // from a request's headers to its response written; 0: none
  // The request line and header fields as sent, and the fields as counted
  // (name, value and 32 bytes each, as HTTP/2 counts a header list), bytes;
  // a list over it is answered 431. The streams of one HTTP/2 connection
  // together hold at most four times as much.
  std::size_t headerLimit = 1 << 20;
  unsigned ioThreads = 0;       // 0: max(2, cores / 2)
  unsigned workerThreads = 0;   // 0: the number of cores (at least 2)
  unsigned serviceThreads = 4;  // the requests that take no body run here (see takesBody), and
                                // the heads of those that do, before their body is read
  // Every request body the server reads in full before the handler runs, so
  // that no worker waits on the network for it; the handler's reads only
  // ever hand out bytes in hand. What those bodies hold at once is bounded
  // by this budget (see BodyBudget: reading pauses while it is used up).
  std::size_t bodyBudget = 128 << 20;
  // What the bytes that requests read from elsewhere (a remote image, a
  // remote overlay: ResponseWriter::bytesFrom) hold at once, a budget of
  // their own so that stalled fetches never starve uploads, nor uploads
  // fetches. A fetch waits, paused, while it is used up.
  std::size_t fetchBudget = 64 << 20;
  // The longest body read (-max-allowed-size); 0: no limit. A declared
  // length above it is not read at all (the handler refuses it unread), and
  // a body without one is read up to one byte beyond it: reading past the
  // bytes read then fails with "image size exceeds the maximum of <limit>
  // bytes". A multipart form gets kFormOverhead more for its framing and
  // other fields, so that its file may use the whole limit.
  std::int64_t maxBodySize = 0;
  // Whether the request goes to a route that takes a body (the image routes).
  // Those run on the worker pool; all others run on the service pool, never
  // behind image work, and their body is not read (the connection ends
  // after the reply). Absent: every request takes its body.
  std::function<bool(const Request&)> takesBody;
  // The pause after a failed accept (too many open files and the like) before
  // the listener tries again; the I/O thread serves other connections meanwhile.
  std::chrono::milliseconds acceptRetryDelay{5};
  MessageLog log;  // absent: standard error
  // A failed TLS handshake gets a line in the log only with this (scanners
  // and mistaken clients fail there all day long).
  bool logHandshakeErrors = false;
  // Tests only: the service never sets it. Every cleartext connection then
  // speaks HTTP/2 from its first byte (prior knowledge), so that the HTTP/2
  // sessions can be driven without TLS.
  bool cleartextHttp2 = false;
};

// Where the server listens: a Unix-domain socket when unixSocket is set,
// else TCP at address:port (every interface for an empty address).
struct ListenAddress {
  std::string address;
  std::int64_t port = 0;
  std::string unixSocket;
};

// The certificate and key files of a TLS server (PEM); both set, or none.
struct TlsFiles {
  std::string certFile;
  std::string keyFile;
};

// What a multipart form may hold beyond maxBodySize besides its file.
inline constexpr std::int64_t kFormOverhead = 64 << 10;

class HttpServer {
 public:
  HttpServer(ServerSettings settings, Handler handler);
  ~HttpServer();  // closes everything still open, without grace
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener: TCP at address:port, or the Unix socket when
  // unixSocket is set (a socket file left behind is replaced; the new one gets
  // mode 0666). The error's text, as "listen: <text>" would show it.
  tl::expected<void, std::string> listen(const ListenAddress& at);
  // The bound TCP port (useful after listening on port 0).
  unsigned short port() const noexcept;
  // The counted size (name, value and 32 bytes a field) of the request header
  // fields that the server's connections hold now, over HTTP/1.1 and HTTP/2.
  std::size_t headerBytes() const noexcept;

  // What request bodies hold now: the room the body budget granted them,
  // and the bytes that came before any was granted (see ServerState).
  struct BodyMemory {
    std::size_t granted = 0;
    std::size_t early = 0;
    std::size_t fetched = 0;  // the room the fetch budget granted
    std::size_t waiting = 0;  // bodies waiting for room
  };
  BodyMemory bodyMemory() const;

  // Starts serving on the I/O threads and returns at once. With both TLS
  // files set every connection speaks TLS, its certificate taken from
  // a CertReloader (cert_reloader.h); the pair is loaded here, and its error
  // (as "listen: <text>" would show it) is returned when it does not load.
  tl::expected<void, std::string> serve(const TlsFiles& tls = {});

  // Stops accepting, closes idle connections at once and the others after
  // their response in hand, and waits up to `deadline` for them. Returns
  // "context deadline exceeded" when the time runs out (connections are left
  // as they are); after success every thread of the server has ended.
  tl::expected<void, std::string> shutdown(std::chrono::milliseconds deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessarind::service
