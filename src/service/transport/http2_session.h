#pragma once

// HTTP/2 connections: each stream becomes the same Request and ResponseWriter
// an HTTP/1.1 request does, handled on the same pools under the same body
// rules (read whole before the handler runs, within the body budget and the
// longest body), its reply sent under the peer's flow control. The framing is
// libnghttp2's; the connection's reads and writes are ours, on its strand.

#include <string>

#include "service/transport/server_state.h"

namespace tessarind::service {

// Serves one connection as HTTP/2 (registered with the server's sessions):
// one whose TLS handshake chose "h2", or in tests a cleartext one.
template <class Stream>
void startHttp2Session(Stream stream, ServerState& state, std::string remote);

// Whether startHttp2Session is built (ALPN offers "h2" only then).
bool http2Available() noexcept;

extern template void startHttp2Session<TcpSocket>(TcpSocket, ServerState&, std::string);
extern template void startHttp2Session<LocalSocket>(LocalSocket, ServerState&, std::string);
extern template void startHttp2Session<TlsTcpStream>(TlsTcpStream, ServerState&, std::string);
extern template void startHttp2Session<TlsLocalStream>(TlsLocalStream, ServerState&, std::string);

}  // namespace tessarind::service
