#include "service/metrics/metrics_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tessarind::service {
namespace {

// Threads making and using the same children at once, while scrapes run and
// the table of children grows several times: each combination is made once
// and no increment is lost.
TEST(MetricVecTest, ChildrenMadeOnceUnderConcurrentUseAndScrapes) {
  MetricVec<Counter> vec("t_total", "T.", {"a", "b"});
  constexpr int kThreads = 8, kKeys = 700;
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    while (!done.load()) {
      std::vector<MetricFamily> out;
      ASSERT_TRUE(vec.Collect(out));
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&vec, t] {
      for (int i = 0; i < kKeys; ++i) {
        const int k = (i * 3 + t * 13) % kKeys;  // every thread meets every key, in its own order
        // "1","23" and "12","3" are different children.
        vec.With({std::to_string(k % 10), std::to_string(k / 10)}).Inc();
      }
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  scraper.join();

  std::vector<MetricFamily> out;
  ASSERT_TRUE(vec.Collect(out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].metrics.size(), std::size_t{kKeys});
  for (const auto& m : out[0].metrics) {
    ASSERT_EQ(m.labels.size(), 2u);
    EXPECT_EQ(m.value, kThreads) << m.labels[0].value << "," << m.labels[1].value;
  }
  EXPECT_EQ(&vec.With({"1", "23"}), &vec.With({"1", "23"}));
  EXPECT_NE(&vec.With({"1", "23"}), &vec.With({"12", "3"}));
}

}  // namespace
}  // namespace tessarind::service
