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

// While two addresses wait, one holding more than its share (a quarter) is
// passed over; alone it may use the whole budget again.
TEST(BodyBudgetTest, AnAddressOverItsShareIsPassedOverWhileAnotherWaits) {
  BodyBudget budget(100);
  Asker a1{budget.open("a")}, a2{budget.open("a")}, a3{budget.open("a")}, b{budget.open("b")};
  EXPECT_TRUE(a1.ask(60));
  EXPECT_TRUE(a3.ask(30));  // alone: "a" takes 90
  EXPECT_FALSE(a2.ask(20));
  EXPECT_FALSE(b.ask(30));  // behind a2
  EXPECT_EQ(budget.heldBy("a"), 90u);
  a3.share.reset();  // "a" still holds 60, over its 25: b goes first
  EXPECT_TRUE(b.granted);
  EXPECT_FALSE(a2.granted);
  a1.share.reset();  // a2 is the only one waiting now
  EXPECT_TRUE(a2.granted);
  EXPECT_EQ(budget.held(), 50u);
}

// Every waiting address over its share and nothing else held: the first in
// line still goes (over the budget), as bodies waiting on each other do.
TEST(BodyBudgetTest, AddressesAllOverTheirSharesDoNotDeadlock) {
  BodyBudget budget(100);
  Asker a{budget.open("a")}, b{budget.open("b")};
  EXPECT_TRUE(a.ask(50));
  EXPECT_TRUE(b.ask(50));
  EXPECT_FALSE(a.ask(10));
  EXPECT_FALSE(b.ask(10));
  EXPECT_TRUE(a.granted);
  EXPECT_FALSE(b.granted);
}

// Bytes held unasked count against the budget until given back.
TEST(BodyBudgetTest, BytesHeldUnaskedDelayOthersUntilGivenBack) {
  BodyBudget budget(10);
  auto early = budget.open("a");
  Asker reading{budget.open("a")}, b{budget.open("b")};
  EXPECT_TRUE(reading.ask(4));
  early->hold(8);  // past the budget: allowed, but nobody else gets room
  EXPECT_EQ(budget.held(), 12u);
  EXPECT_FALSE(b.ask(2));
  early->giveBack(8);
  EXPECT_TRUE(b.granted);
  EXPECT_EQ(budget.held(), 6u);
}

}  // namespace
}  // namespace tessarind::service
