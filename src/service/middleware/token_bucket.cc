/*
 * Keeps the count as a double that refills lazily: each public call locks, calls Advance with its
 * time, then acts on the count.
 */
#include "service/middleware/token_bucket.h"

#include <algorithm>
#include <limits>

namespace tessarind::service {

TokenBucket::TokenBucket(double rate, double burst) noexcept
    : rate_(rate), burst_(burst), tokens_(burst) {}

void TokenBucket::Advance(Clock::time_point t) {
  // The bucket starts full, so the first time seen is only recorded.
  if (!started_) {
    started_ = true;
    last_ = t;
    return;
  }
  if (t <= last_) return;
  const double elapsed = std::chrono::duration<double>(t - last_).count();
  last_ = t;
  // A full bucket stays full; the product is finite for any finite rate.
  if (tokens_ < burst_) tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
}

TokenBucket::Reservation TokenBucket::Reserve(Clock::time_point t) {
  std::lock_guard lock(mu_);
  Advance(t);
  // NaN or a burst below 1 reserves nothing and leaves the count alone.
  if (!(burst_ >= 1)) return {};
  tokens_ -= 1;
  // The wait is the debt over the rate: -0.5 tokens at rate 2 give 0.25 s.
  return {true, t, tokens_ < 0 ? -tokens_ / rate_ : 0.0};
}

double TokenBucket::DelayFrom(const Reservation& r, Clock::time_point t) noexcept {
  if (!r.ok) return std::numeric_limits<double>::infinity();
  const double delay = r.wait - std::chrono::duration<double>(t - r.at).count();
  return delay > 0 ? delay : 0.0;
}

void TokenBucket::Cancel(Reservation& r, Clock::time_point t) {
  if (!r.ok) return;
  // Cleared before locking, so a second call returns at once.
  r.ok = false;
  std::lock_guard lock(mu_);
  Advance(t);
  tokens_ = std::min(burst_, tokens_ + 1);
}

double TokenBucket::TokensAt(Clock::time_point t) {
  std::lock_guard lock(mu_);
  Advance(t);
  return tokens_;
}

}  // namespace tessarind::service
