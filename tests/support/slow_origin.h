#pragma once

// An origin on 127.0.0.1 that reads requests and never answers them, all on
// one thread with poll: it holds a great many connections for their sockets
// alone. It counts the request heads it has read and the connections their
// client closed, and lets a test wait for either count.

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
  SlowOrigin();
  ~SlowOrigin();
  SlowOrigin(const SlowOrigin&) = delete;
  SlowOrigin& operator=(const SlowOrigin&) = delete;

  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path) const;
  // Wait up to `timeout` until at least `n` request heads were read, or `n`
  // connections were closed by their client; false when the time ran out.
  bool waitForHeads(std::size_t n, std::chrono::milliseconds timeout);
  bool waitForClosed(std::size_t n, std::chrono::milliseconds timeout);

 private:
  void serve();

  int listener_ = -1;
  int wake_[2] = {-1, -1};  // a pipe that ends the thread's poll
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable changed_;
  std::size_t heads_ = 0;
  std::size_t closed_ = 0;
  std::thread thread_;
};

}  // namespace tessarind::testing
