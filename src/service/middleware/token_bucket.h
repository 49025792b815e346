#pragma once

// A token bucket: `burst` tokens at most, refilled continuously at `rate`
// tokens per second, full when made. Every operation takes the time it acts
// at, so the bucket itself never reads a clock. Each operation is atomic; the
// bucket may be shared by any number of threads.

#include <chrono>
#include <mutex>

namespace tessarind::service {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // One reserved token. A reservation that cannot be met (a bucket that holds
  // less than one token) is not `ok` and reserved nothing.
  struct Reservation {
    bool ok = false;
    Clock::time_point at{};  // when it was made
    double wait = 0;         // seconds from `at` until the token is there
  };

  // `rate` above 0; `burst` may be any value, below 1 meaning a bucket that
  // never grants.
  TokenBucket(double rate, double burst) noexcept;

  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Takes one token at `t`, running into debt when none is whole.
  Reservation Reserve(Clock::time_point t);
  // Seconds from `t` until the reservation's token is there: 0 when it is
  // already, infinity for a reservation that cannot be met.
  static double DelayFrom(const Reservation& r, Clock::time_point t) noexcept;
  // Gives the reservation's token back at `t`; a second call does nothing.
  void Cancel(Reservation& r, Clock::time_point t);
  // The tokens there at `t` after refill: fractional, and negative while
  // reservations are waiting for theirs.
  double TokensAt(Clock::time_point t);

 private:
  // Refills up to `t` (never backwards: a time earlier than the last one
  // seen, read by a thread that lost the race for the lock, adds nothing).
  void Advance(Clock::time_point t);

  const double rate_;
  const double burst_;
  std::mutex mu_;
  double tokens_;
  bool started_ = false;
  Clock::time_point last_{};
};

}  // namespace tessarind::service
