/*
 * Each call first drops expired entries from the front, which works because entries sit in expiry
 * order. Add then removes the digest's earlier entry and evicts the oldest entries to stay under
 * capacity.
 */
#include "service/workers/crash_quarantine.h"

#include <algorithm>

namespace tessarind::service {

void CrashQuarantine::expire(Clock::time_point now) {
  while (!entries_.empty() && entries_.front().until <= now) entries_.pop_front();
}

bool CrashQuarantine::empty(Clock::time_point now) {
  expire(now);
  return entries_.empty();
}

bool CrashQuarantine::holds(const JobDigest& digest, Clock::time_point now) {
  expire(now);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.digest == digest; });
}

void CrashQuarantine::add(const JobDigest& digest, Clock::time_point now) {
  expire(now);
  std::erase_if(entries_, [&](const Entry& e) { return e.digest == digest; });
  // Capacity zero holds nothing, and without this return the loop below could not end.
  if (capacity_ == 0) return;
  while (entries_.size() >= capacity_) entries_.pop_front();
  entries_.push_back({digest, now + term_});
}

}  // namespace tessarind::service
