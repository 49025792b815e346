/*
 * Owns a request body's bytes and returns their size to a shared byte budget when destroyed;
 * reserve takes the budget first, so the sum of live bodies stays under the limit.
 */
#include "service/prefetched_body.h"

#include <algorithm>
#include <cstring>

namespace tessarind::service {

PrefetchedBody::PrefetchedBody(std::size_t size, std::atomic<std::size_t>& budget)
    : bytes_(std::make_unique_for_overwrite<char[]>(size)), size_(size), budget_(budget) {}

PrefetchedBody::~PrefetchedBody() { budget_ -= size_; }

bool PrefetchedBody::reserve(std::atomic<std::size_t>& budget, std::size_t size, std::size_t limit) {
  std::size_t held = budget.load();
  do {
    // On failure, compare_exchange_weak reloads `held`, so the limit is checked again against the
    // current total.
    if (held + size > limit) return false;
  } while (!budget.compare_exchange_weak(held, held + size));
  return true;
}

std::size_t PrefetchedBody::read(char* buf, std::size_t n) noexcept {
  // `at_` never passes size_, so reads past the end return 0.
  const std::size_t k = std::min(n, size_ - at_);
  std::memcpy(buf, bytes_.get() + at_, k);
  at_ += k;
  return k;
}

}  // namespace tessarind::service
