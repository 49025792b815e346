#pragma once

// A small raw-socket HTTP/1.1 client for tests that drive a real server:
// bytes go out exactly as written, responses are read one at a time.

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace tessarind::testhttp {

struct Response {
  int status = 0;  // 0 when the connection ended before a whole response
  std::map<std::string, std::string>
      headers;  // names lower-cased; a repeated field keeps its last value
  std::string body;
  std::string header(const std::string& name) const;
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

class Conn {
 public:
  explicit Conn(int fd);  // takes the socket; reads time out after a minute
  static Conn Tcp(unsigned short port);
  static int UnixFd(const std::string& path);  // a connected socket, or -1
  Conn(Conn&& o) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  bool Send(std::string_view data);
  // One response: Content-Length bodies, or none for HEAD and 304 (`head`).
  Response Read(bool head = false);
  // True when the peer closes the connection within `within`.
  bool ClosedWithin(std::chrono::milliseconds within);
  int fd() const { return fd_; }

 private:
  bool Fill();
  int fd_;
  std::string buf_;
};

// True once the peer of `fd`, a TCP socket on the IPv4 loopback, has read
// every byte sent to it (its socket's receive queue, as /proc/net/tcp shows
// it, is empty), waiting up to `within`: the server has taken what a test
// sent, before the test looks for what it did or did not do with it.
bool PeerReadAll(int fd, std::chrono::milliseconds within = std::chrono::minutes(1));

// "GET <target> HTTP/1.1" with Host and the extra header lines (each ending
// in CRLF).
std::string get(const std::string& target, const std::string& extra = "");

}  // namespace tessarind::testhttp
