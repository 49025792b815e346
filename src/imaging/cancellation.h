#pragma once

// A request's cancellation: raised once from any thread (its deadline
// passed, its client went away) and read by the engine between steps, frames
// and tiles, so that work nobody will receive stops early. It may also follow
// a board another process writes to: it then counts as raised once the
// board holds its id.

#include <atomic>
#include <cstdint>

namespace tessarind::imaging {

class Cancellation {
 public:
  Cancellation() = default;
  // Raised also when `*board` (shared memory, written elsewhere) equals `id`.
  Cancellation(const std::atomic<std::uint64_t>* board, std::uint64_t id) noexcept
      : board_(board), id_(id) {}
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  void cancel() noexcept { raised_.store(true, std::memory_order_relaxed); }
  bool cancelled() const noexcept {
    return raised_.load(std::memory_order_relaxed) ||
           (board_ && board_->load(std::memory_order_relaxed) == id_);
  }

 private:
  std::atomic<bool> raised_{false};
  const std::atomic<std::uint64_t>* board_ = nullptr;
  std::uint64_t id_ = 0;
};

}  // namespace tessarind::imaging
