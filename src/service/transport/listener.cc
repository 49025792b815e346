/*
 * Opens the server's TCP and Unix-domain listening sockets, each acceptor on a strand of its own,
 * and reports failures as text naming the step that failed. Listener runs the accept loop on that
 * strand: start and close post their work there, and the accept and retry handlers run there too,
 * so the acceptor and its timer are only ever touched from one place at a time. Each accepted
 * socket gets a fresh strand and is passed to the TLS, cleartext HTTP/2 or HTTP/1.1 session
 * starter, and the loop then re-arms itself.
 */
#include "service/transport/listener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/error.hpp>

#include "operations/text.h"
#include "service/transport/http2_session.h"
#include "service/transport/session.h"
#include "service/transport/tls_handshake.h"

namespace tessarind::service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using unix_socket = asio::local::stream_protocol;

// Lowercases only the first character so that a system message reads on after a colon; an empty
// string comes back unchanged.
std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = operations::asciiLower(s[0]);
  return s;
}

std::string errorText(const std::error_code& ec) { return lowerFirst(ec.message()); }

// "ip:port", "[v6]:port", or "" when the peer is gone.
std::string remoteOf(const TcpSocket& s) {
  beast::error_code ec;
  const auto ep = s.remote_endpoint(ec);
  // A peer that has already gone does not fail the accept; its remote is simply empty.
  if (ec) return "";
  auto addr = ep.address();
  // A dual-stack listener sees IPv4 clients as v4-mapped IPv6 addresses.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  // The brackets keep the port's colon apart from the address's colons, as in "[::1]:8080"; a
  // v4-mapped peer has already become a plain IPv4 address here and gets no brackets.
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

tl::expected<tcp::acceptor, std::string> listenTcp(asio::io_context& ioc, const std::string& host0,
                                                   std::int64_t port) {
  beast::error_code ec;
  const std::string address = host0 + ":" + std::to_string(port);
  const std::string prefix = "listen tcp " + address + ": ";
  // The port is checked before any socket work, so 70000 gives "listen tcp: address 70000: invalid
  // port" without the host in the text.
  if (port < 0 || port > 65535)
    return tl::unexpected("listen tcp: address " + std::to_string(port) + ": invalid port");
  std::string host = host0;
  // Strips the brackets of an IPv6 literal so that make_address parses it; "[]" becomes empty and
  // so listens on every interface.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  tcp::endpoint endpoint;
  bool dualStack = false;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), static_cast<unsigned short>(port));
    dualStack = true;
  } else if (auto addr = asio::ip::make_address(host, ec); !ec) {
    endpoint = tcp::endpoint(addr, static_cast<unsigned short>(port));
  } else {
    // A host name is resolved synchronously, and only its first result is used.
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec || results.empty())
      return tl::unexpected(prefix + "lookup " + host + ": " + errorText(ec));
    endpoint = results.begin()->endpoint();
  }
  // The acceptor's strand is what Listener later posts start and close onto.
  tcp::acceptor acceptor(asio::make_strand(ioc));
  // Only the wildcard listener falls back to IPv4; an explicit IPv6 address that cannot be opened
  // fails with the socket error.
  if (acceptor.open(endpoint.protocol(), ec); ec && dualStack) {
    endpoint = tcp::endpoint(tcp::v4(), static_cast<unsigned short>(port));  // no IPv6 here
    dualStack = false;
    acceptor.open(endpoint.protocol(), ec);
  }
  if (ec) return tl::unexpected(prefix + "socket: " + errorText(ec));
  // Errors from these two options land in ec, which bind then overwrites, so they are not
  // reported.
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return tl::unexpected(prefix + "bind: " + errorText(ec));
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return tl::unexpected(prefix + "listen: " + errorText(ec));
  }
  return acceptor;
}

tl::expected<unix_socket::acceptor, std::string> listenUnix(asio::io_context& ioc,
                                                            const std::string& path) {
  beast::error_code ec;
  struct stat st {};
  // lstat does not follow a symlink, and a missing path simply goes on to the bind.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && ::unlink(path.c_str()) != 0) {
    return tl::unexpected("remove " + path + ": " +
                          errorText(std::error_code(errno, std::generic_category())));
  }
  unix_socket::acceptor acceptor(asio::make_strand(ioc));
  const std::string prefix = "listen unix " + path + ": ";
  if (acceptor.open(unix_socket(), ec); ec)
    return tl::unexpected(prefix + "socket: " + errorText(ec));
  unix_socket::endpoint endpoint;
  try {
    endpoint = unix_socket::endpoint(path);
  } catch (const std::exception&) {  // longer than a socket address holds
    return tl::unexpected(prefix +
                          "bind: " + errorText(std::make_error_code(std::errc::invalid_argument)));
  }
  if (acceptor.bind(endpoint, ec); ec) return tl::unexpected(prefix + "bind: " + errorText(ec));
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return tl::unexpected(prefix + "listen: " + errorText(ec));
  }
  // The mode is set only once the socket is listening; if it cannot be set, the socket is closed
  // and its file removed, so no file is left with nothing serving it.
  if (::chmod(path.c_str(), 0666) != 0) {
    const std::error_code chmodError(errno, std::generic_category());
    acceptor.close(ec);
    ::unlink(path.c_str());
    return tl::unexpected("chmod " + path + ": " + errorText(chmodError));
  }
  return acceptor;
}

// The retry timer takes the acceptor's strand executor, so its waits complete on the same strand
// as the accepts.
template <class Protocol>
Listener<Protocol>::Listener(asio::io_context& ioc, typename Protocol::acceptor acceptor,
                             ServerState& state)
    : ioc_(ioc), acceptor_(std::move(acceptor)), retry_(acceptor_.get_executor()), state_(state) {}

template <class Protocol>
void Listener<Protocol>::start() {
  // The first async_accept is posted so that it is issued on the strand even when start is called
  // from another thread.
  asio::post(acceptor_.get_executor(), [this] { accept(); });
}

template <class Protocol>
std::future<void> Listener<Protocol>::close() {
  // The promise is shared so that the posted lambda can set it while the caller holds the future.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> closed = done->get_future();
  asio::post(acceptor_.get_executor(), [this, done] {
    beast::error_code ec;
    // Closing completes a pending accept with operation_aborted, and cancelling the timer
    // completes a pending retry with an error; neither handler re-arms the loop after that.
    acceptor_.close(ec);
    retry_.cancel();
    done->set_value();
  });
  return closed;
}

template <class Protocol>
void Listener<Protocol>::accept() {
  using Socket = ConnectionSocket<Protocol>;
  acceptor_.async_accept(asio::make_strand(ioc_), [this](beast::error_code ec, Socket socket) {
    // The is_open test also stops an accept that completed just before close ran on the strand.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      // Too many open files and the like: try again in a moment, as HTTP
      // servers do, without holding up the thread.
      retry_.expires_after(state_.settings.acceptRetryDelay);
      retry_.async_wait([this](beast::error_code waited) {
        if (!waited) accept();
      });
      return;
    }
    // While the server is stopping, the socket is not handed on and closes when it goes out of
    // scope, but the loop still accepts until the listener is closed.
    if (!state_.stopping) {
      std::string remote;
      if constexpr (std::is_same_v<Protocol, tcp>) {
        remote = remoteOf(socket);
        // Replies go out as soon as they are written, not held for an ACK.
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
      } else {
        remote = state_.unixPath;
      }
      // TLS takes precedence, and the protocol is chosen inside the handshake; without TLS the
      // settings choose between HTTP/2 and HTTP/1.1.
      if (state_.tls) {
        startTlsConnection(std::move(socket), state_, std::move(remote));
      } else if (state_.settings.cleartextHttp2) {
        startHttp2Session(std::move(socket), state_, std::move(remote));
      } else {
        startHttp1Session(std::move(socket), state_, std::move(remote));
      }
    }
    accept();
  });
}

// These instantiations match the header's extern template declarations.
template class Listener<tcp>;
template class Listener<unix_socket>;

}  // namespace tessarind::service
