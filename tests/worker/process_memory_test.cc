#include "worker/process_memory.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include <gtest/gtest.h>

namespace tessarind::worker {
namespace {

using namespace std::chrono_literals;

// The thread says and releases at its interval, and ends with its owner.
TEST(MemoryReleaseTest, ReleasesAtItsIntervalAndEndsWithItsOwner) {
  std::promise<std::string> first;
  auto said = first.get_future();
  std::atomic<int> releases{0};
  {
    const auto release = memoryRelease(1, [&](std::string_view message) {
      if (releases++ == 0) first.set_value(std::string(message));
    });
    ASSERT_EQ(said.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(said.get(), "FreeOSMemory()");
  }
  // Its end waited for the thread: nothing is said after it.
  const int seen = releases;
  EXPECT_GE(seen, 1);
  {
    // One that goes before its first interval says nothing at all.
    const auto release = memoryRelease(3600, [&](std::string_view) { ++releases; });
  }
  EXPECT_EQ(releases, seen);
}

}  // namespace
}  // namespace tessarind::worker
