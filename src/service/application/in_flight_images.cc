/*
 * Counts an image request in on adapt and out when its AdaptedConcurrency, or the value it was
 * moved into, is destroyed.
 */
#include "service/application/in_flight_images.h"

#include <algorithm>
#include <utility>

namespace tessarind::service {

AdaptedConcurrency::AdaptedConcurrency(AdaptedConcurrency&& other) noexcept
    : counter_(std::exchange(other.counter_, nullptr)), value_(other.value_) {}

AdaptedConcurrency::~AdaptedConcurrency() {
  if (counter_) counter_->count_.fetch_sub(1);
}

AdaptedConcurrency InFlightImages::adapt() noexcept {
  const std::int64_t n = count_.fetch_add(1) + 1;
  // With 8 processors, the third request in flight gets 8 / 3 = 2.
  return AdaptedConcurrency(this, std::max<std::int64_t>(1, processors_ / n));
}

}  // namespace tessarind::service
