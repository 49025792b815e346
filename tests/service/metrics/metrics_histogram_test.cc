#include "service/metrics/metrics_histogram.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace tessarind::service {
namespace {

TEST(NativeHistogramTest, SchemaAndBucketIndex) {
  EXPECT_EQ(nativeSchemaFor(1.1), 3);
  EXPECT_EQ(nativeSchemaFor(2), 0);
  EXPECT_EQ(nativeSchemaFor(4), -1);
  EXPECT_EQ(nativeSchemaFor(1.0001), 8);
  // Bucket i of schema s holds (2^((i-1)/2^s), 2^(i/2^s)]; an exact bound
  // closes its bucket.
  static constexpr struct {
    double v;
    int schema;
    int want;
  } kCases[] = {
      {1, 3, 0},      {1.1, 3, 2},    {2.0736, 3, 9}, {100, 3, 54},   {0.5, 3, -8},
      {1.0905, 3, 1}, {1.0906, 3, 2}, {2, 3, 8},      {2.0001, 3, 9}, {1e-3, 3, -79},
      {1, 0, 0},      {2, 0, 1},      {3, 0, 2},      {4, 0, 2},      {4.1, 0, 3},
      {4, -1, 1},     {5, -1, 2},     {16, -1, 2},    {17, -1, 3},    {0.25, -1, -1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.v) + " schema " + std::to_string(c.schema));
    EXPECT_EQ(nativeBucketIndex(c.v, c.schema), c.want);
  }
}

HistogramData snapshot(const Histogram& h) {
  Metric m;
  h.Write(m);
  return m.histogram;
}

// The native buckets as index -> count, from spans and deltas.
std::map<int, std::int64_t> expand(const std::vector<BucketSpan>& spans,
                                   const std::vector<std::int64_t>& deltas) {
  std::map<int, std::int64_t> out;
  int index = 0;
  std::int64_t count = 0;
  std::size_t d = 0;
  for (std::size_t s = 0; s < spans.size(); ++s) {
    index += spans[s].offset;
    for (std::uint32_t i = 0; i < spans[s].length; ++i, ++index) {
      count += deltas.at(d++);
      out[index] = count;
    }
  }
  EXPECT_EQ(d, deltas.size());
  return out;
}

std::uint64_t nativeTotal(const HistogramData& h) {
  std::uint64_t n = h.zeroCount;
  for (const auto& [i, c] : expand(h.positiveSpans, h.positiveDeltas))
    n += static_cast<std::uint64_t>(c);
  for (const auto& [i, c] : expand(h.negativeSpans, h.negativeDeltas))
    n += static_cast<std::uint64_t>(c);
  return n;
}

TEST(NativeHistogramTest, ClassicAndNativeBuckets) {
  Histogram h({1, 2, 5});
  for (const double v : {0.5, 1.0, 1.1, 2.0736, 100.0, 100.0, 0.0, -1.1}) h.Observe(v);
  const HistogramData d = snapshot(h);
  EXPECT_EQ(d.count, 8u);
  EXPECT_DOUBLE_EQ(d.sum, 0.5 + 1 + 1.1 + 2.0736 + 200 - 1.1);
  // le=1 holds 0.5, 1, 0 and -1.1; le=2 adds 1.1; le=5 adds 2.0736.
  const std::vector<std::pair<double, std::uint64_t>> classic = {{1, 4}, {2, 5}, {5, 6}};
  EXPECT_EQ(d.buckets, classic);
  EXPECT_TRUE(d.native);
  EXPECT_EQ(d.schema, 3);
  EXPECT_EQ(d.zeroThreshold, std::ldexp(1.0, -128));
  EXPECT_EQ(d.zeroCount, 1u);
  EXPECT_EQ(expand(d.positiveSpans, d.positiveDeltas),
            (std::map<int, std::int64_t>{{-8, 1}, {0, 1}, {2, 1}, {9, 1}, {54, 2}}));
  EXPECT_EQ(expand(d.negativeSpans, d.negativeDeltas), (std::map<int, std::int64_t>{{2, 1}}));
  ASSERT_EQ(d.positiveSpans.size(), 5u);
  EXPECT_EQ(d.positiveSpans[1].offset, 7);  // from the end of the span at -8
  EXPECT_EQ(d.positiveDeltas, (std::vector<std::int64_t>{1, 0, 0, 0, 1}));

  // A scrape changes nothing: the next one sees the same, plus what came after.
  h.Observe(1);
  const HistogramData again = snapshot(h);
  EXPECT_EQ(again.count, 9u);
  EXPECT_EQ(expand(again.positiveSpans, again.positiveDeltas).at(0), 2);
}

TEST(NativeHistogramTest, TooManyBucketsHalveTheResolutionThenResetAfterTheInterval) {
  auto now = std::chrono::steady_clock::time_point{};
  NativeHistogramOptions o;
  o.maxBuckets = 4;
  Histogram h({}, o, [&] { return now; });
  // Five buckets of schema 3: 1, 2, 4, 8, 16 are indices 0, 8, 16, 24, 32.
  for (const double v : {1.0, 2.0, 4.0, 8.0}) h.Observe(v);
  EXPECT_EQ(snapshot(h).schema, 3);
  h.Observe(16);
  HistogramData d = snapshot(h);
  EXPECT_EQ(d.schema, 2);
  EXPECT_EQ(d.count, 5u);
  EXPECT_EQ(expand(d.positiveSpans, d.positiveDeltas),
            (std::map<int, std::int64_t>{{0, 1}, {4, 1}, {8, 1}, {12, 1}, {16, 1}}));
  // Still five buckets: halved again, down to schema 0 where they stay five.
  h.Observe(32);
  d = snapshot(h);
  EXPECT_LT(d.schema, 2);
  EXPECT_EQ(d.count, 6u);
  EXPECT_EQ(nativeTotal(d), 6u);

  // An hour after the start, overflowing resets everything but the
  // observation that overflowed.
  now += std::chrono::hours(1);
  for (const double v : {1e3, 1e6, 1e9, 1e12, 1e15, 1e18, 1e21}) h.Observe(v);
  d = snapshot(h);
  EXPECT_EQ(d.count, 7u);  // the six earlier observations are gone
  EXPECT_EQ(nativeTotal(d), 7u);
  EXPECT_NEAR(d.sum, 1.001001001001001e21, 1e6);
}

// Observations from many threads while scrapes run: nothing is lost and every
// snapshot is consistent (native buckets, classic infinite bucket and count
// from the same observations), also while the resolution is being halved.
TEST(NativeHistogramTest, ConcurrentObservationsAndScrapes) {
  NativeHistogramOptions o;
  o.maxBuckets = 20;
  Histogram h({0.5, 1, 2}, o);
  constexpr int kThreads = 6, kEach = 20000;
  std::atomic<bool> done{false};
  std::thread scraper([&] {
    while (!done.load()) {
      const HistogramData d = snapshot(h);
      EXPECT_EQ(nativeTotal(d), d.count);
      for (std::size_t i = 1; i < d.buckets.size(); ++i)
        EXPECT_GE(d.buckets[i].second, d.buckets[i - 1].second);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&h, t] {
      for (int i = 0; i < kEach; ++i)
        h.Observe(std::ldexp(1.0 + (i % 97) / 97.0, (i + t) % 30 - 15));
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  scraper.join();
  const HistogramData d = snapshot(h);
  EXPECT_EQ(d.count, std::uint64_t{kThreads} * kEach);
  EXPECT_EQ(nativeTotal(d), d.count);
  EXPECT_LT(d.schema, 3);
}

}  // namespace
}  // namespace tessarind::service
