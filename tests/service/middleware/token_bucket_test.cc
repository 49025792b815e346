#include "service/middleware/token_bucket.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tessarind::service {
namespace {

using namespace std::chrono_literals;
using Clock = TokenBucket::Clock;

const Clock::time_point t0 = Clock::time_point{} + 1000s;

TEST(TokenBucketTest, RefillsAtTheRateUpToTheBurst) {
  TokenBucket b(10, 2);
  EXPECT_EQ(b.TokensAt(t0), 2);  // full when made
  for (int i = 0; i < 2; ++i) {
    auto r = b.Reserve(t0);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(TokenBucket::DelayFrom(r, t0), 0);
  }
  auto third = b.Reserve(t0);
  ASSERT_TRUE(third.ok);
  EXPECT_DOUBLE_EQ(TokenBucket::DelayFrom(third, t0), 0.1);  // one token at 10 per second
  EXPECT_DOUBLE_EQ(TokenBucket::DelayFrom(third, t0 + 40ms), 0.06);
  EXPECT_EQ(TokenBucket::DelayFrom(third, t0 + 1s), 0);
  EXPECT_EQ(b.TokensAt(t0), -1);
  b.Cancel(third, t0);
  b.Cancel(third, t0);  // the token comes back once
  EXPECT_EQ(b.TokensAt(t0), 0);
  EXPECT_DOUBLE_EQ(b.TokensAt(t0 + 50ms), 0.5);
  EXPECT_DOUBLE_EQ(b.TokensAt(t0 + 20ms), 0.5);  // a time already passed refills nothing
  EXPECT_EQ(b.TokensAt(t0 + 1h), 2);
}

// Every thread reserves at the same instant and gives back what it cannot
// have at once: exactly the burst is granted, and nothing is lost.
TEST(TokenBucketTest, ManyThreadsShareExactlyTheBurst) {
  constexpr int kBurst = 101;
  TokenBucket b(10, kBurst);
  std::atomic<int> granted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 25; ++j) {
        auto r = b.Reserve(t0);
        if (TokenBucket::DelayFrom(r, t0) > 0) {
          b.Cancel(r, t0);
        } else {
          ++granted;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(granted.load(), kBurst);
  EXPECT_EQ(b.TokensAt(t0), 0);
  auto next = b.Reserve(t0 + 100ms);
  EXPECT_EQ(TokenBucket::DelayFrom(next, t0 + 100ms), 0);
}

TEST(TokenBucketTest, BelowOneTokenNothingIsEverGranted) {
  for (double burst : {0.0, -1.0, -9.2e18}) {
    TokenBucket b(1, burst);
    auto r = b.Reserve(t0);
    EXPECT_FALSE(r.ok) << burst;
    EXPECT_EQ(TokenBucket::DelayFrom(r, t0 + 1h), std::numeric_limits<double>::infinity()) << burst;
    b.Cancel(r, t0);
    EXPECT_EQ(b.TokensAt(t0 + 1h), burst);
  }
}

TEST(TokenBucketTest, ExtremeRatesAndBurstsStayFinite) {
  const double most = 9223372036854775807.0;
  for (double rate : {1.0, most}) {
    TokenBucket b(rate, most);
    for (auto t : {t0, t0 + 1ns, t0 + 24h * 365 * 200}) {
      auto r = b.Reserve(t);
      EXPECT_EQ(TokenBucket::DelayFrom(r, t), 0) << rate;
      EXPECT_TRUE(std::isfinite(b.TokensAt(t))) << rate;
    }
  }
  // Debt at the highest rate is repaid within a nanosecond.
  TokenBucket fast(most, 1);
  (void)fast.Reserve(t0);
  auto r = fast.Reserve(t0);
  EXPECT_GT(TokenBucket::DelayFrom(r, t0), 0);
  EXPECT_EQ(TokenBucket::DelayFrom(r, t0 + 1ns), 0);
}

}  // namespace
}  // namespace tessarind::service
