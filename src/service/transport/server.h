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
#include "service/transport/server_settings.h"

namespace tessarind::service {

MessageLog stderrMessageLog();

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

  // What request bodies hold now: the room the body budget granted them
  // (the early bytes included), and the bytes that came before any was
  // granted (see ServerState).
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
