/*
 * Runs a loopback HTTP origin whose listener accepts on one thread and hands each connection to a
 * thread of its own. That thread reads the request head, records it under the mutex and passes it
 * with the socket to the script. Every wait polls in 50 ms steps so that setting stop_ in the
 * destructor ends the loops. Events and the free helpers are building blocks for scripts.
 */
#include "support/test_origin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace tessarind::testing {

TestOrigin::TestOrigin(Script script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket");
  const int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The zeroed address leaves the port at 0, so bind takes any free port, and getsockname then
  // reads back which one.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listener_);
    throw std::runtime_error("bind");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

TestOrigin::~TestOrigin() {
  stop_ = true;
  // The serve thread is the only one that appends to connections_, so it is joined before that
  // vector is walked.
  thread_.join();
  for (auto& t : connections_) t.join();
  ::close(listener_);
}

std::string TestOrigin::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> TestOrigin::heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

bool TestOrigin::Send(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE, and the
    // loop covers partial sends.
    const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void TestOrigin::Wait(int ms) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopping() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void TestOrigin::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // A 50 ms poll timeout lets the loop notice stop_ without waiting for a connection.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_.emplace_back([this, fd] { answer(fd); });
  }
}

void TestOrigin::answer(int fd) {
  std::string head;
  char buf[4096];
  // The loop also ends on stop or on a closed connection; without a blank line the script never
  // runs and the socket is just closed.
  while (head.find("\r\n\r\n") == std::string::npos && !stop_) {
    pollfd c{fd, POLLIN, 0};
    if (::poll(&c, 1, 50) <= 0) continue;
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  if (const auto end = head.find("\r\n\r\n"); end != std::string::npos) {
    // This keeps the last header line's CRLF and drops the blank line. For "GET /
    // HTTP/1.1\r\nHost: x\r\n\r\n" the head ends in "Host: x\r\n".
    head.resize(end + 2);
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    script_(head, fd);
  }
  ::close(fd);
}

void TestOrigin::Answer(int fd, std::string_view status, std::string_view headers,
                        std::string_view body) {
  // Content-Length is always the body's real size, so lying lengths need Send instead.
  Send(fd, "HTTP/1.1 " + std::string(status) + "\r\nConnection: close\r\n" + std::string(headers) +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
}

void Events::raise(const std::string& name) {
  std::lock_guard lock(mu_);
  names_.insert(name);
  changed_.notify_all();
}

bool Events::wait(const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Names are never removed, so a name raised before the wait began satisfies it at once.
  return changed_.wait_for(lock, timeout, [&] { return names_.count(name) > 0; });
}

bool Events::has(const std::string& name) {
  std::lock_guard lock(mu_);
  return names_.count(name) > 0;
}

void HoldUntilClosed(int fd, const TestOrigin& origin, Events& events, const std::string& name) {
  events.raise("held:" + name);
  while (!origin.stopping()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char c = 0;
    // Bytes the client sends are read and discarded; only a closed or failed read raises "closed".
    // If the origin stops first, it is not raised.
    if (::recv(fd, &c, 1, 0) <= 0) return events.raise("closed:" + name);
  }
}

void KeepServing(const TestOrigin* origin, std::string head, int fd,
                 const std::function<bool(const std::string&)>& respond) {
  std::string buffer;
  for (;;) {
    if (!respond(head)) return;
    std::size_t end = 0;
    // The buffer can already hold the next head when the client pipelines requests, and then it is
    // served without reading.
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (origin && origin->stopping()) return;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char chunk[4096];
      const auto n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    head = buffer.substr(0, end + 2);
    // Erasing end + 4 also drops the blank line and keeps any bytes after it for the next request.
    buffer.erase(0, end + 4);
  }
}

std::string TargetOf(const std::string& head) {
  const auto a = head.find(' ');
  const auto b = head.find(' ', a + 1);
  // For "GET /a?b HTTP/1.1" the spaces are at 3 and 8, giving substr(4, 4), which is "/a?b".
  return a == std::string::npos || b == std::string::npos ? std::string()
                                                          : head.substr(a + 1, b - a - 1);
}

}  // namespace tessarind::testing
