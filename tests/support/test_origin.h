#pragma once

// A scripted HTTP origin on 127.0.0.1 for the client's tests: it records the
// head of every request it reads and lets the test's script write the raw
// answer, byte for byte (lying lengths, slow headers, cut bodies). Each
// connection is served on a thread of its own and closed after its script
// returns; scripts run concurrently.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessarind::testing {

class TestOrigin {
 public:
  // Called with the request head (request line and header lines, up to the
  // blank line) and the connection's socket.
  using Script = std::function<void(const std::string& head, int fd)>;

  explicit TestOrigin(Script script);
  ~TestOrigin();
  TestOrigin(const TestOrigin&) = delete;
  TestOrigin& operator=(const TestOrigin&) = delete;

  int port() const noexcept { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path) const;
  // The heads read so far, in order.
  std::vector<std::string> heads() const;
  // True once the origin is being stopped: scripts that wait poll this.
  bool stopping() const noexcept { return stop_.load(); }

  // Writes all of `data`; false when the peer has gone.
  static bool Send(int fd, std::string_view data);
  // Writes a whole response: the status line ("200 OK"), "Connection: close",
  // `headers` (each line ending in CRLF), the body's Content-Length and body.
  static void Answer(int fd, std::string_view status, std::string_view headers,
                     std::string_view body);
  // Sleeps up to `ms`, in short steps, until the origin stops.
  void Wait(int ms) const;

 private:
  void serve();
  void answer(int fd);

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
  std::vector<std::thread> connections_;  // joined by the destructor
};

// Names raised by an origin's scripts or a test's hooks, for the test to
// wait for.
class Events {
 public:
  void raise(const std::string& name);
  // Waits until `name` was raised; false when `timeout` passed first.
  bool wait(const std::string& name, std::chrono::milliseconds timeout = std::chrono::minutes(1));
  bool has(const std::string& name);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::set<std::string> names_;
};

// A script's hold: raises "held:<name>", answers nothing, and raises
// "closed:<name>" once the client closed the connection.
void HoldUntilClosed(int fd, const TestOrigin& origin, Events& events, const std::string& name);

// Serves request after request on one connection: `respond` writes the
// answer to each request head, until it returns false, the client closes
// the connection or `origin` (when given) stops.
void KeepServing(const TestOrigin* origin, std::string head, int fd,
                 const std::function<bool(const std::string&)>& respond);

// The request line's target of a head ("/a?b" of "GET /a?b HTTP/1.1").
std::string TargetOf(const std::string& head);

}  // namespace tessarind::testing
