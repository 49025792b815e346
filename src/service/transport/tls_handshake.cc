/*
 * Runs the server side of a TLS handshake on an accepted socket, then hands the encrypted stream
 * to an HTTP/2 or an HTTP/1.1 session, chosen by the ALPN protocol the handshake agreed on.
 * startTlsConnection registers the handshake with the server's registry, so a shutdown can reach
 * it, and posts begin onto the stream's executor. begin bounds the handshake with a timer set to
 * the read timeout. handshaken stops that timer and then either closes the connection on error or
 * moves the stream on. The closed_ flag makes the timer, closeIfIdle and the handshake's
 * completion act at most once between them.
 */
#include "service/transport/tls_handshake.h"

#include <openssl/ssl.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include "service/transport/http2_session.h"
#include "service/transport/session.h"

namespace tessarind::service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

template <class Socket>
class TlsHandshake final : public SessionBase,
                           public std::enable_shared_from_this<TlsHandshake<Socket>> {
 public:
  using Stream = asio::ssl::stream<Socket>;

  TlsHandshake(Socket socket, ServerState& state, std::string remote)
      : stream_(std::move(socket), *state.tls),
        timer_(stream_.get_executor()),
        state_(state),
        remote_(std::move(remote)) {}
  // Undoes the registry.add made in startTlsConnection.
  ~TlsHandshake() override { state_.registry.remove(this); }

  void start() {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->begin(); });
  }

  // A handshake is always idle: no request has begun.
  void closeIfIdle(bool) override {
    // Posted so that close runs on the stream's executor rather than the caller's thread; the
    // captured shared pointer keeps the object alive until it does.
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] { self->close(); });
  }

 private:
  void begin() {
    if (state_.stopping || closed_) return close();
    // A timeout of zero leaves the handshake without a time limit.
    if (const auto timeout = state_.settings.readTimeout; timeout.count() > 0) {
      timer_.expires_after(timeout);
      timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
        // The cancel calls in handshaken and close complete the wait with an error, so only a real
        // expiry closes the connection.
        if (!ec) self->close();
      });
    }
    stream_.async_handshake(
        asio::ssl::stream_base::server,
        [self = this->shared_from_this()](beast::error_code ec) { self->handshaken(ec); });
  }

  void handshaken(beast::error_code ec) {
    timer_.cancel();
    if (closed_) return;
    if (ec) {
      // Scanners and mistaken clients fail here all day long: one line each
      // only when debugging. The reason names no key material.
      if (state_.settings.logHandshakeErrors && state_.settings.log)
        state_.settings.log("http: TLS handshake error from " + remote_ + ": " + ec.message());
      return close();
    }
    // Set before the stream is moved away, so a later close from the timer or closeIfIdle returns
    // early instead of shutting down a socket the session now owns.
    closed_ = true;  // the connection is the session's from here on
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(stream_.native_handle(), &protocol, &length);
    // The selected protocol is a length and bytes, not a terminated string; with no ALPN agreed
    // the length is 0 and the connection goes to HTTP/1.1.
    if (length == 2 && std::memcmp(protocol, "h2", 2) == 0) {
      startHttp2Session(std::move(stream_), state_, remote_);
    } else {
      startHttp1Session(std::move(stream_), state_, remote_);
    }
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    timer_.cancel();
    beast::error_code ignored;
    auto& socket = stream_.lowest_layer();
    // Errors are ignored, since the peer may already have reset the socket.
    socket.shutdown(asio::socket_base::shutdown_both, ignored);
    socket.close(ignored);
  }

  Stream stream_;
  asio::steady_timer timer_;
  ServerState& state_;
  std::string remote_;
  bool closed_ = false;
};

}  // namespace

template <class Socket>
void startTlsConnection(Socket socket, ServerState& state, std::string remote) {
  auto handshake =
      std::make_shared<TlsHandshake<Socket>>(std::move(socket), state, std::move(remote));
  state.registry.add(handshake);
  handshake->start();
}

template void startTlsConnection(TcpSocket, ServerState&, std::string);
template void startTlsConnection(LocalSocket, ServerState&, std::string);

}  // namespace tessarind::service
