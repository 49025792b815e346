/*
 * Runs an origin whose thread owns every connection it accepts. The listener binds to a
 * kernel-chosen loopback port, and a pipe lets the destructor wake the poll loop and end it. The
 * thread keeps pollfd entries and Connection records at matching indices. It reads each request
 * head, queues an answer when a body length was declared, and writes it without blocking as the
 * socket accepts it. Counts from each pass are added under mu_ and announced on changed_, where
 * the wait methods sleep.
 */
#include "support/slow_origin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <vector>

namespace tessarind::testing {

SlowOrigin::SlowOrigin(std::size_t declared) : declared_(declared) {
  // Non-blocking, so the accept loop stops with EAGAIN once no connection is pending.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 4096) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    if (listener_ >= 0) ::close(listener_);
    throw std::runtime_error("slow origin");
  }
  // Binding port 0 lets the kernel choose the port; getsockname reports which one.
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

SlowOrigin::~SlowOrigin() {
  (void)::write(wake_[1], "x", 1);
  thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::close(listener_);
}

std::string SlowOrigin::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

bool SlowOrigin::waitForHeads(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return heads_ >= n; });
}

bool SlowOrigin::waitForWritten(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return written_ >= n; });
}

bool SlowOrigin::waitForClosed(std::size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return closed_ >= n; });
}

void SlowOrigin::serve() {
  struct Connection {
    std::string head;  // up to its blank line
    bool complete = false;
    std::string out;       // the answer's head still to write
    std::size_t left = 0;  // the body bytes still to write after it
  };
  // Every body is zeros, sent from this one buffer at most 64 KiB at a time.
  static const char kZeros[64 << 10] = {};
  // Writes what the socket takes; false when the client has gone.
  const auto write = [](int fd, Connection& c) {
    while (!c.out.empty() || c.left > 0) {
      const bool head = !c.out.empty();
      const auto n =
          head ? ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT)
               : ::send(fd, kZeros, std::min(c.left, sizeof kZeros), MSG_NOSIGNAL | MSG_DONTWAIT);
      // EAGAIN means the socket is full for now, so the connection waits for POLLOUT. Any other
      // error means the client has gone.
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      if (head) {
        c.out.erase(0, static_cast<std::size_t>(n));
      } else {
        c.left -= static_cast<std::size_t>(n);
      }
    }
    return true;
  };
  // Entries 0 and 1 are the wake pipe and the listener.
  std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
  // Two unused records keep connections[i] aligned with fds[i].
  std::vector<Connection> connections(2);
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents != 0) break;
    if (fds[1].revents & POLLIN) {
      for (int fd; (fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        fds.push_back({fd, POLLIN, 0});
        connections.emplace_back();
      }
    }
    std::size_t heads = 0, written = 0, closed = 0;
    for (std::size_t i = 2; i < fds.size();) {
      auto& p = fds[i];
      auto& c = connections[i];
      bool gone = false;
      if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        const auto n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
        // Bytes after a complete head are read and dropped, so only the first request on a
        // connection is answered.
        if (n > 0 && !c.complete) {
          c.head.append(buf, static_cast<std::size_t>(n));
          if (c.head.find("\r\n\r\n") != std::string::npos) {
            c.complete = true;
            ++heads;
            if (declared_ > 0) {
              c.out =
                  "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(declared_) + "\r\n\r\n";
              // One byte short of the declared length, so the client keeps waiting: declared 10
              // sends 9 zero bytes.
              c.left = declared_ - 1;
              p.events |= POLLOUT;
            }
          }
        } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          gone = true;
        }
      }
      if (!gone && (p.revents & POLLOUT)) {
        gone = !write(p.fd, c);
        // An answer counts as written once its head and its partial body are out. POLLOUT is then
        // dropped so poll does not spin on a writable socket.
        if (!gone && c.out.empty() && c.left == 0) {
          ++written;
          p.events = POLLIN;
        }
      }
      if (!gone) {
        ++i;
        continue;
      }
      ::close(p.fd);
      ++closed;
      // The last entry moves into slot i and i does not advance, so the moved entry is handled in
      // this same pass.
      fds[i] = fds.back();
      fds.pop_back();
      connections[i] = std::move(connections.back());
      connections.pop_back();
    }
    if (heads + written + closed > 0) {
      std::lock_guard lock(mu_);
      heads_ += heads;
      written_ += written;
      closed_ += closed;
      changed_.notify_all();
    }
  }
  // Connections still open at shutdown are closed here without being counted.
  for (std::size_t i = 2; i < fds.size(); ++i) ::close(fds[i].fd);
}

}  // namespace tessarind::testing
