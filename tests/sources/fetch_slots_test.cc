#include "sources/fetch_slots.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tessarind::sources {
namespace {

using Ticket = FetchSlots::Ticket;

// Takes every slot it can; the tickets in the order taken.
std::vector<Ticket> drain(FetchSlots& slots) {
  std::vector<Ticket> out;
  while (auto t = slots.next()) out.push_back(*t);
  return out;
}

// A long line of one address (or one origin) waits behind slots it holds
// all of: a second address or a second origin is served at the first slot
// given back.
TEST(FetchSlotsTest, SecondAddressAndSecondOriginAheadOfALongLine) {
  static const struct {
    const char* name;
    const char* otherAddress;
    const char* otherOrigin;
  } kCases[] = {
      {"address", "b", "http://x:80"},
      {"origin", "a", "http://y:80"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FetchSlots slots(4);
    std::vector<Ticket> first;
    for (int i = 0; i < 20; ++i) first.push_back(slots.wait("a", "http://x:80"));
    const std::vector<Ticket> running = drain(slots);
    ASSERT_EQ(running, std::vector<Ticket>(first.begin(), first.begin() + 4));  // alone: all
    const Ticket other = slots.wait(c.otherAddress, c.otherOrigin);
    EXPECT_FALSE(slots.next());
    slots.leave(running[0]);
    EXPECT_EQ(slots.next(), other);
    // Both over their share of one slot: the shares are set aside, and the
    // slot given back is taken again.
    slots.leave(running[1]);
    EXPECT_EQ(slots.next(), first[4]);
    EXPECT_EQ(slots.waiting(), 15u);
  }
}

// An origin alone holds every slot but the reserve, which a fetch to
// another origin then finds free; the origin's own fetches stay in line.
TEST(FetchSlotsTest, ReserveKeptForOriginsBelowTheirShare) {
  FetchSlots slots(32);
  ASSERT_EQ(slots.reserve(), 2u);
  for (int i = 0; i < 100; ++i) slots.wait("a", "http://hang:80");
  EXPECT_EQ(drain(slots).size(), 30u);
  const Ticket other = slots.wait("a", "http://fast:80");
  EXPECT_EQ(slots.next(), other);
  EXPECT_FALSE(slots.next());
  EXPECT_EQ(slots.held(), 31u);
}

// Leaving in any state: a waiting ticket leaves its line (and is never
// served), a running one gives its slot back, a stale one does nothing; the
// lines end empty, passed-over ones included.
TEST(FetchSlotsTest, LeavingWhileWaitingRunningOrGone) {
  FetchSlots slots(4);
  std::vector<Ticket> a;
  for (int i = 0; i < 6; ++i) a.push_back(slots.wait("a", "http://x:80"));
  const std::vector<Ticket> running = drain(slots);
  ASSERT_EQ(running.size(), 4u);
  const Ticket b = slots.wait("b", "http://y:80");
  ASSERT_FALSE(slots.next());  // x's waiting fetches pass to x's own line
  slots.leave(a[4]);
  slots.leave(b);
  slots.leave(b);
  slots.leave(12345);
  EXPECT_EQ(slots.waiting(), 1u);
  slots.leave(running[0]);
  EXPECT_EQ(slots.next(), a[5]);
  for (Ticket t : running) slots.leave(t);
  slots.leave(a[5]);
  EXPECT_EQ(slots.held(), 0u);
  EXPECT_EQ(slots.waiting(), 0u);
  EXPECT_FALSE(slots.next());
}

// Many addresses and origins at once: every slot given back is taken again
// while fetches wait, each address's fetches to one origin go in their
// order, and nobody is served twice or lost.
TEST(FetchSlotsTest, EveryFetchServedOnceInItsOrder) {
  FetchSlots slots(16);
  std::map<Ticket, std::pair<int, int>> who;  // address, origin
  for (int i = 0; i < 3000; ++i) {
    const int address = i % 7, origin = (i * 13) % 5;
    who[slots.wait("10.0.0." + std::to_string(address), "http://o" + std::to_string(origin))] = {
        address, origin};
  }
  std::map<std::pair<int, int>, Ticket> lastOf;
  std::vector<Ticket> running = drain(slots);
  std::size_t served = running.size();
  while (!running.empty()) {
    ASSERT_EQ(slots.held(), running.size());
    const Ticket done = running.front();
    running.erase(running.begin());
    slots.leave(done);
    for (Ticket t : drain(slots)) {
      running.push_back(t);
      ++served;
      auto& last = lastOf[who.at(t)];
      EXPECT_LT(last, t);
      last = t;
    }
    if (slots.waiting() > 0) {
      EXPECT_EQ(slots.held(), 16u);
    }
  }
  EXPECT_EQ(served, 3000u);
}

}  // namespace
}  // namespace tessarind::sources
