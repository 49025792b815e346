#pragma once

// A request's cancellation: raised once from any thread (its deadline
// passed, its client went away) and read by the engine between steps, frames
// and tiles, so that work nobody will receive stops early.

#include <atomic>

namespace tessarind::imaging {

class Cancellation {
 public:
  void cancel() noexcept { raised_.store(true, std::memory_order_relaxed); }
  bool cancelled() const noexcept { return raised_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> raised_{false};
};

}  // namespace tessarind::imaging
