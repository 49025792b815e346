// The client addresses whose jobs ended workers: when one is set apart, for
// how long, and how many are kept.

#include "service/workers/crashing_clients.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

namespace tessarind::service {
namespace {

using namespace std::chrono_literals;
using Clock = CrashingClients::Clock;

TEST(CrashingClientsTest, ThreeCrashesWithinTheWindowSetAnAddressApartForAWhile) {
  const Clock::time_point t0{};
  CrashingClients c(16, 3, 1min);
  c.crashed("a", t0);
  c.finished("b");  // another address is served meanwhile
  c.crashed("a", t0 + 10s);
  EXPECT_FALSE(c.apart("a", t0 + 10s));
  EXPECT_FALSE(c.anyApart(t0 + 10s));
  c.crashed("a", t0 + 20s);
  EXPECT_TRUE(c.apart("a", t0 + 20s));
  EXPECT_FALSE(c.apart("b", t0 + 20s));
  EXPECT_TRUE(c.anyApart(t0 + 20s));
  // Until a window after the last crash; then the address is forgotten.
  EXPECT_TRUE(c.apart("a", t0 + 80s - 1ms));
  EXPECT_FALSE(c.apart("a", t0 + 80s));
  EXPECT_FALSE(c.anyApart(t0 + 80s));
  c.finished("b");
  c.crashed("a", t0 + 81s);
  EXPECT_FALSE(c.apart("a", t0 + 81s));

  // Three crashes spread wider than the window set nothing apart, though
  // each keeps the address known.
  CrashingClients spread(16, 3, 1min);
  spread.crashed("a", t0);
  spread.finished("b");
  spread.crashed("a", t0 + 50s);
  spread.crashed("a", t0 + 100s);
  EXPECT_FALSE(spread.apart("a", t0 + 100s));
  spread.crashed("a", t0 + 105s);
  EXPECT_TRUE(spread.apart("a", t0 + 105s));
}

// An address is set apart only while other addresses ran more jobs to
// their end since its first crash than it did: the only address, or one
// that carries most of the requests (a proxy), never is.
TEST(CrashingClientsTest, AnAddressThatCarriesMostJobsIsNeverSetApart) {
  const Clock::time_point t0{};
  const auto crashThrice = [&](CrashingClients& c, const std::string& address) {
    for (int i = 0; i < 3; ++i) c.crashed(address, t0 + std::chrono::seconds(i));
  };
  {
    CrashingClients alone(16, 3, 1min);
    for (int i = 0; i < 100; ++i) alone.finished("only");  // before its crashes: not counted
    crashThrice(alone, "only");
    for (int i = 0; i < 10; ++i) alone.finished("only");
    EXPECT_FALSE(alone.apart("only", t0 + 3s));
    EXPECT_FALSE(alone.anyApart(t0 + 3s));
  }
  {
    CrashingClients proxy(16, 3, 1min);
    for (int i = 0; i < 100; ++i) proxy.finished("direct");  // before the crashes
    crashThrice(proxy, "proxy");
    for (int i = 0; i < 10; ++i) proxy.finished("proxy");
    for (int i = 0; i < 10; ++i) proxy.finished("direct");
    EXPECT_FALSE(proxy.apart("proxy", t0 + 3s));
    proxy.finished("direct");
    EXPECT_TRUE(proxy.apart("proxy", t0 + 3s));
  }
}

TEST(CrashingClientsTest, KeepsTheAddressesThatCrashedLast) {
  const Clock::time_point t0{};
  CrashingClients c(2, 3, 1min);
  c.finished("good");
  for (int i = 0; i < 3; ++i) c.crashed("a", t0 + std::chrono::seconds(i));
  c.crashed("b", t0 + 3s);
  c.crashed("c", t0 + 4s);  // full: "a", whose last crash is the oldest, goes
  EXPECT_FALSE(c.apart("a", t0 + 4s));
  c.crashed("b", t0 + 5s);
  c.crashed("b", t0 + 6s);
  c.finished("good");
  EXPECT_TRUE(c.apart("b", t0 + 6s));

  CrashingClients none(0, 3, 1min);
  none.finished("good");
  for (int i = 0; i < 3; ++i) none.crashed("a", t0);
  EXPECT_FALSE(none.apart("a", t0));
}

}  // namespace
}  // namespace tessarind::service
