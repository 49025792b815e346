#pragma once

// A pool of threads for handlers that wait on the network (the image
// requests that fetch their image from a remote server): threads start as
// work arrives, up to a maximum, and end after idling a while, so that many
// slow fetches cost sleeping threads but never the image workers, and an
// idle service keeps none. Work beyond the maximum waits its turn.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace tessarind::service {

class FetchPool {
 public:
  explicit FetchPool(unsigned maxThreads,
                     std::chrono::milliseconds idle = std::chrono::seconds(30));
  ~FetchPool();  // join()
  FetchPool(const FetchPool&) = delete;
  FetchPool& operator=(const FetchPool&) = delete;

  // Queues `task`; ignored once join has begun.
  void post(std::function<void()> task);
  // Runs what was queued, then ends every thread and waits for them.
  void join();

  // Threads alive now (for tests and benchmarks).
  std::size_t threads() const;

 private:
  void run(std::list<std::thread>::iterator self);
  void reap();

  const unsigned max_;
  const std::chrono::milliseconds idle_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::list<std::thread> threads_;
  std::vector<std::list<std::thread>::iterator> ended_;  // threads that left, to be joined
  unsigned waiting_ = 0;                                 // threads waiting for work
  bool stopping_ = false;
};

}  // namespace tessarind::service
