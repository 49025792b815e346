/*
 * Tracks each socket libcurl opens through its callbacks, keys it by local and peer address once
 * connected, and answers before each send whether a reused connection is still quiet. Open records
 * a socket as unnamed, name() later keys it, usable() looks the key up and names late sockets on a
 * miss, and Close drops every record.
 */
#include "sources/kept_connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace tessarind::sources {
namespace {

std::string keyOf(std::string_view localIp, int localPort, std::string_view peerIp, int peerPort) {
  std::string key(localIp);
  key += ' ';
  key += std::to_string(localPort);
  key += ' ';
  key += peerIp;
  key += ' ';
  key += std::to_string(peerPort);
  return key;
}

// An address as libcurl writes it (inet_ntop), and its port; false for
// anything but IPv4 and IPv6.
bool readAddress(const sockaddr_storage& a, std::string& ip, int& port) {
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    if (!::inet_ntop(AF_INET, &in.sin_addr, text.data(), text.size())) return false;
    port = ntohs(in.sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    if (!::inet_ntop(AF_INET6, &in6.sin6_addr, text.data(), text.size())) return false;
    port = ntohs(in6.sin6_port);
  } else {
    return false;
  }
  ip = text.data();
  return true;
}

// True when nothing waits to be read on the socket and it is still open.
bool quiet(curl_socket_t fd) {
  char c = 0;
  const auto n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  // A peeked byte (n > 0), an orderly close (n == 0) or any other error all count as not quiet.
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace

void KeptConnections::watch(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &KeptConnections::Open);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &KeptConnections::Close);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
}

curl_socket_t KeptConnections::Open(void* self, curlsocktype, curl_sockaddr* address) {
  auto* kept = static_cast<KeptConnections*>(self);
  // SOCK_CLOEXEC keeps the socket from leaking into a child process.
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  kept->sockets_[fd] = Socket{};
  kept->unnamed_.push_back(fd);
  return fd;
}

int KeptConnections::Close(void* self, curl_socket_t fd) {
  auto* kept = static_cast<KeptConnections*>(self);
  if (const auto it = kept->sockets_.find(fd); it != kept->sockets_.end()) {
    // All three records are dropped before the close, so a reused descriptor number starts fresh.
    if (!it->second.key.empty()) kept->byKey_.erase(it->second.key);
    kept->sockets_.erase(it);
  }
  std::erase(kept->unnamed_, fd);
  return ::close(fd);
}

void KeptConnections::name() {
  // A socket stays unnamed until getpeername succeeds; one of another family leaves the list
  // without a key, so usable() treats it as not ours.
  std::erase_if(unnamed_, [&](curl_socket_t fd) {
    sockaddr_storage local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0)
      return false;  // not connected yet
    std::string localIp, peerIp;
    int localPort = 0, peerPort = 0;
    if (!readAddress(local, localIp, localPort) || !readAddress(peer, peerIp, peerPort))
      return true;  // not an address we can be asked about
    auto& key = sockets_[fd].key;
    key = keyOf(localIp, localPort, peerIp, peerPort);
    byKey_[key] = fd;
    return true;
  });
}

bool KeptConnections::usable(const char* peerIp, int peerPort, const char* localIp, int localPort,
                             bool multiplexed) {
  const std::string key = keyOf(localIp ? localIp : "", localPort, peerIp ? peerIp : "", peerPort);
  auto found = byKey_.find(key);
  if (found == byKey_.end()) {
    name();
    found = byKey_.find(key);
    // Not one of ours (libcurl opened it some other way): nothing to look at.
    if (found == byKey_.end()) return true;
  }
  Socket& socket = sockets_[found->second];
  // A connection's first request only marks it carried, and a multiplexed one passes every time.
  if (multiplexed || !socket.carried) {
    socket.carried = true;
    return true;
  }
  return quiet(found->second);
}

}  // namespace tessarind::sources
