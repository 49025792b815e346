#pragma once

// The connections the HTTP client opens, and whether one may carry another
// request. libcurl keeps a connection for reuse once a response has ended as
// its framing said; bytes that an origin (or a proxy before it) sends beyond
// that, with the end of the body or later while the connection sits idle,
// would be read as the answer to the next request on it, whoever sent that
// request. So before a request goes out on a connection that has carried one
// already, the connection is looked at: anything waiting on it (or its close)
// and it is not used again. An HTTP/2 connection is exempt: its frames name
// their streams.
//
// libcurl opens and closes the sockets through `Open` and `Close`, and asks
// `Usable` before each request is sent. The loop thread alone calls them.
// Only the client's loop (http_client.cc) and the tests include this header.

#include <curl/curl.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace tessarind::sources {

class KeptConnections {
 public:
  KeptConnections() = default;
  KeptConnections(const KeptConnections&) = delete;
  KeptConnections& operator=(const KeptConnections&) = delete;

  // Sets libcurl's socket callbacks of an easy handle to this.
  void watch(CURL* easy);

  // Before a request is sent on the connection between `local` and `peer`
  // (libcurl's address texts and ports): false when the connection has
  // carried a request before and bytes, or its close, wait on it. It then
  // counts as having carried this one.
  bool usable(const char* peerIp, int peerPort, const char* localIp, int localPort,
              bool multiplexed);

  // Sockets open now.
  std::size_t size() const noexcept { return sockets_.size(); }

 private:
  struct Socket {
    std::string key;  // local and peer address, once connected; "" before
    bool carried = false;
  };
  static curl_socket_t Open(void* self, curlsocktype purpose, curl_sockaddr* address);
  static int Close(void* self, curl_socket_t fd);
  // Names the sockets connected since the last look.
  void name();

  std::unordered_map<curl_socket_t, Socket> sockets_;
  std::unordered_map<std::string, curl_socket_t> byKey_;
  std::vector<curl_socket_t> unnamed_;  // opened, not yet seen connected
};

}  // namespace tessarind::sources
