#include "service/transport/fetch_pool.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace tessarind::service {
namespace {

using namespace std::chrono_literals;

// Threads start as work waits, never beyond the maximum (more work waits its
// turn), and end after idling; joining runs what is still queued.
TEST(FetchPoolTest, GrowsToItsMaximumAndShrinksWhenIdle) {
  FetchPool pool(4, 200ms);
  EXPECT_EQ(pool.threads(), 0u);
  std::atomic<bool> release{false};
  std::atomic<int> running{0}, done{0};
  for (int i = 0; i < 10; ++i) {
    pool.post([&] {
      ++running;
      while (!release) std::this_thread::sleep_for(5ms);
      ++done;
    });
  }
  // Each wait is bounded at a minute.
  for (int i = 0; i < 12000 && running < 4; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(running, 4);
  EXPECT_EQ(pool.threads(), 4u);
  release = true;
  for (int i = 0; i < 12000 && done < 10; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(done, 10);
  for (int i = 0; i < 12000 && pool.threads() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.threads(), 0u);

  // After idling away, new work starts a thread again.
  std::atomic<int> later{0};
  pool.post([&] { ++later; });
  pool.post([&] { ++later; });
  pool.join();
  EXPECT_EQ(later, 2);
  pool.post([&] { ++later; });  // ignored after join
  EXPECT_EQ(later, 2);
}

}  // namespace
}  // namespace tessarind::service
