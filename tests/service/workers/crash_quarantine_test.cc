// The jobs held back after they ended a worker: how long one is held, and
// how many are kept.

#include "service/workers/crash_quarantine.h"

#include <chrono>

#include <gtest/gtest.h>

namespace tessarind::service {
namespace {

using namespace std::chrono_literals;

TEST(CrashQuarantineTest, HoldsForItsTermAndKeepsTheNewest) {
  using Clock = CrashQuarantine::Clock;
  const Clock::time_point t0{};
  const auto digest = [](unsigned char n) {
    JobDigest d{};
    d[0] = n;
    return d;
  };
  CrashQuarantine q(3, 5min);
  EXPECT_TRUE(q.empty(t0));
  q.add(digest(1), t0);
  EXPECT_FALSE(q.empty(t0));
  EXPECT_TRUE(q.holds(digest(1), t0 + 5min - 1s));
  EXPECT_FALSE(q.holds(digest(2), t0));
  EXPECT_FALSE(q.holds(digest(1), t0 + 5min));
  EXPECT_TRUE(q.empty(t0 + 5min));

  // Full: the oldest goes; one added again starts its term anew.
  for (unsigned char n = 1; n <= 3; ++n) q.add(digest(n), t0 + std::chrono::seconds(n));
  q.add(digest(1), t0 + 10s);
  q.add(digest(4), t0 + 11s);
  EXPECT_FALSE(q.holds(digest(2), t0 + 12s));
  for (unsigned char n : {1, 3, 4}) EXPECT_TRUE(q.holds(digest(n), t0 + 12s)) << int(n);
  EXPECT_TRUE(q.holds(digest(1), t0 + 10s + 5min - 1s));
  EXPECT_TRUE(q.empty(t0 + 11s + 5min));
}

}  // namespace
}  // namespace tessarind::service
