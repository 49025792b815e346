#pragma once

// The rate limiter of one route: a token bucket per request method, shared by
// all clients, refilled at the configured rate per second and holding one
// token more than the configured burst. Every request that reaches it gets the
// "X-RateLimit-*" headers; one that finds no token is answered 429 here.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "service/middleware/token_bucket.h"
#include "service/transport/http.h"

namespace tessarind::service {

class RateLimiter {
 public:
  // `rate` above 0 (tokens per second); `burst` any value, -1 or less giving
  // buckets that refuse every request.
  RateLimiter(std::int64_t rate, std::int64_t burst);

  // Takes a token for `r` at `now` and writes the rate-limit headers. Without
  // a token it also writes the whole 429 answer and returns false; true when
  // the request goes on.
  bool Admit(const Request& r, ResponseWriter& w, TokenBucket::Clock::time_point now);

 private:
  TokenBucket& bucket(const std::string& method);

  const double rate_;
  const double capacity_;
  const std::string limit_;  // the capacity as written in "X-RateLimit-Limit"
  std::mutex mu_;            // guards the table only, never a bucket's use
  std::map<std::string, std::unique_ptr<TokenBucket>> buckets_;
};

// Whole seconds for a header: `seconds` rounded up, 0 for anything not above
// 0 (NaN included), the largest 64-bit value for anything that does not fit
// (infinity included).
std::int64_t ceilSeconds(double seconds) noexcept;

}  // namespace tessarind::service
