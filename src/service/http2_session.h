#pragma once

// HTTP/2 over TLS: the connections whose handshake chose "h2" by ALPN.

#include <string>

#include "service/session.h"

namespace tessarind::service {

// Serves one connection whose TLS handshake chose "h2".
template <class Stream> void startHttp2Session(Stream stream, ServerState& state, std::string remote);
// Whether startHttp2Session is built (ALPN offers "h2" only then).
bool http2Available() noexcept;

extern template void startHttp2Session<TlsTcpStream>(TlsTcpStream, ServerState&, std::string);
extern template void startHttp2Session<TlsLocalStream>(TlsLocalStream, ServerState&, std::string);

}  // namespace tessarind::service
