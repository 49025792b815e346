#pragma once

// The server's listening sockets: a TCP socket or a Unix-domain socket
// opened, and the accept loop that starts a session for each connection.

#include <chrono>
#include <cstdint>
#include <future>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <tl/expected.hpp>

#include "service/transport/server_state.h"

namespace tessarind::service {

// Opens a TCP listener at address:port: on every interface when the
// address is empty (IPv6 with IPv4, or IPv4 alone where there is no IPv6),
// else at the address or the first address the host name resolves to. The
// error's text, as "listen: <text>" would show it.
tl::expected<boost::asio::ip::tcp::acceptor, std::string> listenTcp(boost::asio::io_context& ioc,
                                                                    const std::string& address,
                                                                    std::int64_t port);

// Opens a Unix-domain socket listener at `path`: a socket file left behind is
// replaced (any other file is left alone and the bind fails); the new one
// gets mode 0666. The error's text, as "listen: <text>" would show it.
tl::expected<boost::asio::local::stream_protocol::acceptor, std::string> listenUnix(
    boost::asio::io_context& ioc, const std::string& path);

// Accepts the connections of an open listener (one of the two above) and
// starts a session for each (over TLS when the server state has a TLS
// context), every connection on a strand of its own: a TCP
// one with the client's address and replies sent without delay, a Unix-socket
// one with the socket's path as its remote address. Connections accepted once
// the server is stopping are closed at once. A failed accept (too many open
// files and the like) is tried again after the settings' pause, waited for on a
// timer so that the I/O thread serves other connections meanwhile.
template <class Protocol>
class Listener {
 public:
  // `acceptor` runs on its own strand of `ioc` (as the two above make it);
  // `ioc` and `state` must outlive the listener.
  Listener(boost::asio::io_context& ioc, typename Protocol::acceptor acceptor, ServerState& state);

  void start();
  // Closes the listening socket and ends the loop, on the listener's strand;
  // the future is ready once it is closed.
  std::future<void> close();

 private:
  void accept();

  boost::asio::io_context& ioc_;
  typename Protocol::acceptor acceptor_;
  boost::asio::steady_timer retry_;
  ServerState& state_;
};

extern template class Listener<boost::asio::ip::tcp>;
extern template class Listener<boost::asio::local::stream_protocol>;

}  // namespace tessarind::service
