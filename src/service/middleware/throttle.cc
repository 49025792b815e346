/*
 * Admits or refuses each request against a token bucket kept per request method, and writes the
 * bucket's state into "X-RateLimit-*" headers either way. Admit first finds the method's bucket
 * under the table lock, then reserves a token, gives it back when it is not ready and reads the
 * count left, each step under the bucket's own lock.
 */
#include "service/middleware/throttle.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

namespace tessarind::service {
namespace {

// 2^63 and 2^64, exact as doubles: the first values that no longer fit.
constexpr double kInt64End = 9223372036854775808.0;
constexpr double kUint64End = 18446744073709551616.0;

// The capacity is the burst plus one, which for the largest burst needs the
// unsigned range.
std::string capacityText(std::int64_t burst) {
  // For the largest burst, 2^63-1, adding one would overflow int64; in uint64 it gives
  // 9223372036854775808.
  if (burst >= 0) return std::to_string(static_cast<std::uint64_t>(burst) + 1);
  // A negative burst plus one always fits: -1 gives "0".
  return std::to_string(burst + 1);
}

// Whole tokens of a count that is 0 or more (truncated).
std::uint64_t wholeTokens(double tokens) noexcept {
  // The negated test also sends NaN to 0; 2.7 gives 2.
  if (!(tokens >= 1)) return 0;
  if (tokens >= kUint64End) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(tokens);
}

}  // namespace

std::int64_t ceilSeconds(double seconds) noexcept {
  if (!(seconds > 0)) return 0;
  if (seconds >= kInt64End) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(std::ceil(seconds));
}

// Burst -1 gives capacity 0, a bucket that grants nothing.
RateLimiter::RateLimiter(std::int64_t rate, std::int64_t burst)
    : rate_(static_cast<double>(rate)),
      capacity_(static_cast<double>(burst) + 1),
      limit_(capacityText(burst)) {}

TokenBucket& RateLimiter::bucket(const std::string& method) {
  std::lock_guard lock(mu_);
  auto& slot = buckets_[method];
  // Made on first use, never removed; the returned reference outlives the lock because map nodes
  // do not move when others are inserted.
  if (!slot) slot = std::make_unique<TokenBucket>(rate_, capacity_);
  return *slot;
}

bool RateLimiter::Admit(const Request& r, ResponseWriter& w, TokenBucket::Clock::time_point now) {
  TokenBucket& b = bucket(r.method);
  auto reservation = b.Reserve(now);
  // The reservation was made at `now`, so the delay is its wait: with rate 1 and capacity 2, three
  // requests at one instant leave 1, 0 and -1 tokens, and only the third gets delay 1.
  const double delay = TokenBucket::DelayFrom(reservation, now);
  // A refused request keeps no debt: its token goes back at once.
  if (delay > 0) b.Cancel(reservation, now);
  const double remaining = std::max(0.0, b.TokensAt(now));

  Headers& h = w.Header();
  h.Set("X-RateLimit-Limit", limit_);
  h.Set("X-RateLimit-Remaining", std::to_string(wholeTokens(remaining)));
  // Seconds until full: capacity 5, rate 2 and 1.5 left give 3.5 / 2 = 1.75, written as 2.
  h.Set("X-RateLimit-Reset", std::to_string(ceilSeconds((capacity_ - remaining) / rate_)));
  if (!(delay > 0)) return true;

  // An unmeetable reservation has infinite delay, written as the largest int64.
  h.Set("Retry-After", std::to_string(ceilSeconds(delay)));
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  // Any length set earlier would not match the refusal body.
  h.Del("Content-Length");
  w.WriteHeader(429);
  w.Write(std::string_view("limit exceeded\n"));
  return false;
}

}  // namespace tessarind::service
