// The jobs held back after they ended a worker: what tells two jobs apart,
// how long one is held, and how many are kept.

#include "service/workers/crash_quarantine.h"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "operations/operations.h"

namespace tessarind::service {
namespace {

using namespace std::chrono_literals;
using worker::ImageJob;

ImageJob Job(std::string query = "width=50&type=jxl", std::string accept = "image/webp") {
  ImageJob job;
  job.operation = "resize";
  job.query = std::move(query);
  job.accept = std::move(accept);
  return job;
}

TEST(CrashQuarantineTest, ADigestTellsApartWhatDecidesTheWork) {
  const std::string bytes = "image bytes";
  const JobDigest base = digestOf(Job(), bytes);
  ImageJob other = Job();
  other.id = 99;
  other.concurrency = 4;
  EXPECT_EQ(digestOf(other, bytes), base) << "its id and threads do not count";
  EXPECT_EQ(digestOf(Job("width=50&type=jxl", "image/avif"), bytes), base)
      << "Accept without an auto type";

  std::vector<JobDigest> distinct = {base};
  other = Job();
  other.operation = "fit";
  distinct.push_back(digestOf(other, bytes));
  distinct.push_back(digestOf(Job("width=51&type=jxl"), bytes));
  distinct.push_back(digestOf(Job(), "image bytes!"));
  // Where one field ends and the next begins counts too.
  distinct.push_back(digestOf(Job("width=50&type=jx"), "limage bytes"));
  distinct.push_back(digestOf(Job("width=50&type=auto"), bytes));
  distinct.push_back(digestOf(Job("width=50&type=auto", "image/avif"), bytes));
  other = Job();
  other.overlays.route = std::string("overlay");
  distinct.push_back(digestOf(other, bytes));
  other.overlays.route = operations::Fail(operations::Failure::Plain("overlay"));
  distinct.push_back(digestOf(other, bytes));
  other = Job();
  other.overlays.steps = {std::nullopt, std::string("overlay")};
  distinct.push_back(digestOf(other, bytes));
  other.overlays.steps = {std::string("overlay"), std::nullopt};
  distinct.push_back(digestOf(other, bytes));
  for (std::size_t i = 0; i < distinct.size(); ++i)
    for (std::size_t j = i + 1; j < distinct.size(); ++j)
      EXPECT_NE(distinct[i], distinct[j]) << i << " " << j;
}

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
