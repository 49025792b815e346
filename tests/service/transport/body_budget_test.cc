#include "service/transport/body_budget.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace tessarind::service {
namespace {

// Asks for room and records whether and when it was granted.
struct Asker {
  std::unique_ptr<BodyBudget::Share> share;
  bool granted = false;
  bool ask(std::size_t n) {
    granted = false;
    const bool now = share->ask(n, [this] { granted = true; });
    if (now) granted = true;
    return now;
  }
};

TEST(BodyBudgetTest, GrantsWhatFitsAndQueuesTheRestInOrder) {
  BodyBudget budget(10);
  Asker a{budget.open()}, b{budget.open()}, c{budget.open()};
  EXPECT_TRUE(a.ask(6));
  EXPECT_FALSE(b.ask(6));  // waits for a
  EXPECT_FALSE(c.ask(2));  // would fit, but waits behind b
  EXPECT_EQ(budget.waiting(), 2u);
  a.share.reset();  // a's body ends: b, then c, are granted
  EXPECT_TRUE(b.granted);
  EXPECT_TRUE(c.granted);
  EXPECT_EQ(budget.held(), 8u);
  c.share.reset();
  b.share.reset();
  EXPECT_EQ(budget.held(), 0u);
}

TEST(BodyBudgetTest, ABodyLargerThanTheBudgetIsReadAlone) {
  BodyBudget budget(10);
  Asker small{budget.open()}, big{budget.open()}, later{budget.open()};
  EXPECT_TRUE(small.ask(4));
  EXPECT_FALSE(big.ask(25));
  small.share.reset();  // nothing else held: the big one goes alone
  EXPECT_TRUE(big.granted);
  EXPECT_TRUE(big.ask(25));  // and keeps going while over the budget
  EXPECT_FALSE(later.ask(1));
  big.share.reset();
  EXPECT_TRUE(later.granted);
  EXPECT_EQ(budget.held(), 1u);
}

// Bodies growing piece by piece that each hold part of the budget and all
// wait for more: the first in line goes over the budget and finishes alone,
// then the next.
TEST(BodyBudgetTest, GrowingBodiesThatWaitForEachOtherDoNotDeadlock) {
  BodyBudget budget(10);
  Asker a{budget.open()}, b{budget.open()};
  EXPECT_TRUE(a.ask(5));
  EXPECT_TRUE(b.ask(5));
  EXPECT_FALSE(a.ask(5));  // b is still reading: a waits
  EXPECT_FALSE(a.granted);
  EXPECT_FALSE(b.ask(5));  // now both wait: the first in line (a) goes
  EXPECT_TRUE(a.granted);
  EXPECT_FALSE(b.granted);
  EXPECT_TRUE(a.ask(5));  // the body over budget grows freely
  EXPECT_EQ(budget.held(), 20u);
  a.share.reset();
  EXPECT_TRUE(b.granted);
  EXPECT_EQ(budget.held(), 10u);
}

TEST(BodyBudgetTest, AWaitingShareThatEndsLeavesTheLine) {
  BodyBudget budget(10);
  Asker a{budget.open()}, b{budget.open()}, c{budget.open()};
  EXPECT_TRUE(a.ask(8));
  EXPECT_FALSE(b.ask(8));
  EXPECT_FALSE(c.ask(2));
  b.share.reset();  // its read timed out: c, behind it, fits now
  EXPECT_TRUE(c.granted);
  EXPECT_EQ(budget.waiting(), 0u);
  EXPECT_EQ(budget.held(), 10u);
}

}  // namespace
}  // namespace tessarind::service
