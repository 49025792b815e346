#pragma once

// The TLS handshake of an accepted connection, before a session takes it:
// bounded by the read timeout and ended by a shutdown (it counts as a
// connection waiting for its first request). A connection whose handshake
// chose "h2" goes on as HTTP/2, any other as HTTP/1.1.

#include <string>

#include "service/transport/server_state.h"

namespace tessarind::service {

// `state.tls` must be set.
template <class Socket>
void startTlsConnection(Socket socket, ServerState& state, std::string remote);

extern template void startTlsConnection(TcpSocket, ServerState&, std::string);
extern template void startTlsConnection(LocalSocket, ServerState&, std::string);

}  // namespace tessarind::service
