#pragma once

// A request body read in full before its handler runs, so that no worker
// waits on the network for it, and the budget that bounds what all such
// bodies hold at once.

#include <atomic>
#include <cstddef>
#include <memory>

namespace tessarind::service {

// Handed out by the request's body reader. Its bytes count against the
// server's budget while it lives.
class PrefetchedBody {
 public:
  // `budget` must already hold `size` bytes for this body (see reserve); they
  // are given back when the body goes.
  PrefetchedBody(std::size_t size, std::atomic<std::size_t>& budget);
  ~PrefetchedBody();
  PrefetchedBody(const PrefetchedBody&) = delete;
  PrefetchedBody& operator=(const PrefetchedBody&) = delete;

  // Takes `size` bytes of the budget, or gives false when they do not fit
  // under `limit`.
  static bool reserve(std::atomic<std::size_t>& budget, std::size_t size, std::size_t limit);

  // Where the body is read into.
  char* data() noexcept { return bytes_.get(); }
  std::size_t size() const noexcept { return size_; }
  // Hands out the next up to `n` bytes; 0 at the end.
  std::size_t read(char* buf, std::size_t n) noexcept;

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
  std::size_t at_ = 0;
  std::atomic<std::size_t>& budget_;
};

}  // namespace tessarind::service
