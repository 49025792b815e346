/*
 * Drives HTTP/1.1 tests over raw sockets. Conn owns one socket and a buffer of bytes read but not
 * yet parsed. Read cuts one response off the front of that buffer, so pipelined responses come out
 * in order from repeated calls. PeerReadAll polls the kernel's TCP table until the server has
 * consumed what the test wrote, and get builds a minimal request.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace tessarind::testhttp {

using Clock = std::chrono::steady_clock;

bool PeerReadAll(int fd, std::chrono::milliseconds within) {
  sockaddr_in local{}, peer{};
  socklen_t localLen = sizeof local, peerLen = sizeof peer;
  // Only IPv4 sockets qualify; any other family returns false at once.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0 ||
      local.sin_family != AF_INET)
    return false;
  // /proc/net/tcp writes an address as its four bytes in memory order and
  // the port in host order, both in hexadecimal.
  const auto text = [](const sockaddr_in& a) {
    char s[16];
    std::snprintf(s, sizeof s, "%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port));
    return std::string(s);
  };
  const std::string peerSide = text(peer), ourSide = text(local);
  const auto until = Clock::now() + within;
  do {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, from, to, state, queues;
      fields >> slot >> from >> to >> state >> queues;
      // The peer's row lists the peer as the local address and us as the remote one.
      if (from != peerSide || to != ourSide) continue;
      const auto colon = queues.find(':');
      // The hex number after the colon in tx_queue:rx_queue is the receive queue. Zero means
      // everything sent so far has been read.
      if (colon != std::string::npos && std::strtoul(queues.c_str() + colon + 1, nullptr, 16) == 0)
        return true;
    }
    // The table is re-read every 10 ms, and it is read at least once even when `within` is zero.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (Clock::now() < until);
  return false;
}

std::string Response::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? "" : it->second;
}

Conn::Conn(int fd) : fd_(fd) {
  // A reply that is merely slow on a busy machine still comes in time: only
  // a real failure waits this long for a byte.
  timeval tv{60, 0};
  // A recv that times out returns -1, which Fill treats as the end of data, so Read returns an
  // incomplete response.
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

Conn Conn::Tcp(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << std::strerror(errno);
  return Conn(fd);
}

int Conn::UnixFd(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The last byte of the zeroed sun_path stays a terminator, so longer paths are cut short.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The moved-from Conn holds -1, so its destructor closes nothing.
Conn::Conn(Conn&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buf_(std::move(o.buf_)) {}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

bool Conn::Send(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Response Conn::Read(bool head) {
  Response res;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill()) return res;
  }
  std::istringstream lines(buf_.substr(0, end));
  buf_.erase(0, end + 4);
  std::string line;
  std::getline(lines, line);
  // The three characters after "HTTP/1.1 " are the status: "HTTP/1.1 404 Not Found" gives 404.
  res.status = std::atoi(line.substr(9, 3).c_str());
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The value starts two characters after the colon, assuming one space: "Content-Length: 5"
    // gives "5".
    res.headers[name] = line.substr(colon + 2);
  }
  // HEAD, 204 and 304 responses have no body. A missing Content-Length parses as 0.
  const bool bodyless = head || res.status == 304 || res.status == 204;
  const std::size_t length =
      bodyless ? 0 : std::strtoul(res.header("content-length").c_str(), nullptr, 10);
  while (buf_.size() < length) {
    // A connection that ends mid-body yields an empty Response with status 0.
    if (!Fill()) return Response{};
  }
  res.body = buf_.substr(0, length);
  buf_.erase(0, length);
  return res;
}

bool Conn::ClosedWithin(std::chrono::milliseconds within) {
  pollfd p{fd_, POLLIN, 0};
  const auto until = Clock::now() + within;
  while (Clock::now() < until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    // The +1 keeps a remainder under one millisecond from becoming a poll that does not wait. A
    // timeout returns false.
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) return false;
    char c[4096];
    const ssize_t n = ::recv(fd_, c, sizeof c, 0);
    // Data that arrives is discarded. Only end of stream or an error counts as a close.
    if (n <= 0) return true;
  }
  return false;
}

bool Conn::Fill() {
  char chunk[65536];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buf_.append(chunk, static_cast<std::size_t>(n));
  return true;
}

std::string get(const std::string& target, const std::string& extra) {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n";
}

}  // namespace tessarind::testhttp
