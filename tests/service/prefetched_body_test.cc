/*
 * Checks that a PrefetchedBody holds its size from a shared byte budget. reserve adds bytes only
 * while the total stays at or under the limit. The body returns its bytes in order through read,
 * and gives its share back when destroyed.
 */
#include "service/prefetched_body.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace tessarind::service {
namespace {

TEST(PrefetchedBodyTest, HoldsItsBytesOfTheBudgetWhileItLives) {
  std::atomic<std::size_t> budget{0};
  ASSERT_TRUE(PrefetchedBody::reserve(budget, 6, 10));
  EXPECT_FALSE(PrefetchedBody::reserve(budget, 5, 10));
  EXPECT_EQ(budget, 6u);
  {
    PrefetchedBody body(6, budget);
    std::memcpy(body.data(), "abcdef", body.size());
    char buf[4];
    ASSERT_EQ(body.read(buf, sizeof buf), 4u);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    ASSERT_EQ(body.read(buf, sizeof buf), 2u);
    EXPECT_EQ(std::string(buf, 2), "ef");
    EXPECT_EQ(body.read(buf, sizeof buf), 0u);
    // 6 + 4 reaches the limit of 10 exactly, which is allowed.
    EXPECT_TRUE(PrefetchedBody::reserve(budget, 4, 10));  // up to the limit exactly
    // The test returns its own 4 by hand; the body's 6 come back when it goes out of scope.
    budget -= 4;
  }
  EXPECT_EQ(budget, 0u);
}

}  // namespace
}  // namespace tessarind::service
