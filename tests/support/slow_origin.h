#pragma once

// An origin on 127.0.0.1 that holds its connections, all on one thread with
// poll: a great many of them cost it their sockets alone. It either never
// answers, or answers each request with a head that declares a body and all
// of that body but its last byte, written as the socket takes it, and then
// holds. It counts the request heads it has read, the answers written so
// far and the connections their client closed, and lets a test wait for
// each count.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tessarind::testing {

class SlowOrigin {
 public:
  // `declared`: the body length its answers declare; 0: it never answers.
  explicit SlowOrigin(std::size_t declared = 0);
  ~SlowOrigin();
  SlowOrigin(const SlowOrigin&) = delete;
  SlowOrigin& operator=(const SlowOrigin&) = delete;

  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path) const;
  // Wait up to `timeout` until at least `n` request heads were read, `n`
  // answers were written (all of them but the last byte), or `n`
  // connections were closed by their client; false when the time ran out.
  bool waitForHeads(std::size_t n, std::chrono::milliseconds timeout);
  bool waitForWritten(std::size_t n, std::chrono::milliseconds timeout);
  bool waitForClosed(std::size_t n, std::chrono::milliseconds timeout);

 private:
  void serve();

  const std::size_t declared_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // a pipe that ends the thread's poll
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t heads_ = 0;
  std::size_t written_ = 0;
  std::size_t closed_ = 0;
  std::thread thread_;
};

}  // namespace tessarind::testing
