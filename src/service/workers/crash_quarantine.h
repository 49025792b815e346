#pragma once

// The jobs that ended an image worker while they ran alone on it, kept for
// a while so that the same job is answered at once with the same internal
// error instead of ending another worker. A job is known by its digest
// (job_digest.h). Bounded in count (the oldest go first) and in time (an
// entry expires on its own); not synchronised: its owner holds a lock.

#include <chrono>
#include <cstddef>
#include <deque>

#include "service/workers/job_digest.h"

namespace tessarind::service {

class CrashQuarantine {
 public:
  using Clock = std::chrono::steady_clock;

  CrashQuarantine(std::size_t capacity, Clock::duration term) : capacity_(capacity), term_(term) {}

  // Nothing is held at `now`.
  bool empty(Clock::time_point now);
  // The job is held at `now`.
  bool holds(const JobDigest& digest, Clock::time_point now);
  // Holds the job from `now` for the term; a job held already is held anew.
  void add(const JobDigest& digest, Clock::time_point now);

 private:
  struct Entry {
    JobDigest digest;
    Clock::time_point until;
  };
  void expire(Clock::time_point now);

  std::size_t capacity_;
  Clock::duration term_;
  std::deque<Entry> entries_;  // in the order they came, which is the order they expire
};

}  // namespace tessarind::service
