#include "service/http2_session.h"

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/stream_traits.hpp>

namespace tessarind::service {

// HTTP/2 is not served by this build: ALPN never chooses it, and a
// connection handed here anyway is closed.
bool http2Available() noexcept { return false; }

template <class Stream>
void startHttp2Session(Stream stream, ServerState&, std::string) {
  boost::beast::error_code ec;
  boost::beast::get_lowest_layer(stream).close(ec);
}

template void startHttp2Session<TlsTcpStream>(TlsTcpStream, ServerState&, std::string);
template void startHttp2Session<TlsLocalStream>(TlsLocalStream, ServerState&, std::string);

}  // namespace tessarind::service
