#pragma once

// A histogram that is both classic (fixed upper bounds) and native (sparse
// exponential buckets whose bounds grow by a fixed factor). Observations take
// no lock: they go to one of two sets of counts, the hot one, while a scrape
// or a change of resolution swaps the sets, waits for the observations still
// running on the now cold set and folds it into the hot one.
//
// The native buckets are bounded in number: when an observation makes more
// than `maxBuckets`, the histogram is reset whole (keeping that observation)
// if `minResetInterval` has passed since the last reset, or otherwise halves
// its resolution (schema minus one, neighbouring buckets merged).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "service/metrics/metrics_registry.h"

namespace tessarind::service {

struct NativeHistogramOptions {
  double bucketFactor = 1.1;  // bounds grow by at most this factor: schema 3
  std::uint32_t maxBuckets = 160;
  std::chrono::steady_clock::duration minResetInterval = std::chrono::hours(1);
  double zeroThreshold = 0x1p-128;  // |v| at or below it counts in the zero bucket
};

// The largest schema (at most 8, at least -4) whose growth factor
// 2^(2^-schema) does not exceed `factor`.
std::int32_t nativeSchemaFor(double factor);

// The index of the native bucket of schema `schema` that holds v > 0.
std::int32_t nativeBucketIndex(double v, std::int32_t schema);

class Histogram {
 public:
  static constexpr MetricType kType = MetricType::kHistogram;
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `bounds` ascending, without the infinite bound. `now`: for tests.
  explicit Histogram(
      std::vector<double> bounds, NativeHistogramOptions native = {},
      Clock now = [] { return std::chrono::steady_clock::now(); });
  ~Histogram();
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double v);
  // A consistent snapshot: count, sum and every bucket from the same set of
  // observations.
  void Write(Metric& m) const;

  struct Counts;  // one set of counts; internal

 private:
  void observeInto(Counts& c, double v, std::size_t classic) const;
  void limitBuckets(double v, std::size_t classic);
  void resetCounts(Counts& c) const;
  // Swaps hot and cold and waits for the observations still running on the
  // cold set; gives {new hot, new cold}. Under mu_.
  std::pair<Counts*, Counts*> swapAndCool() const;

  const std::vector<double> bounds_;
  const NativeHistogramOptions options_;
  const std::int32_t schema_;
  const Clock now_;

  // Top bit: which set is hot; the rest: observations started.
  mutable std::atomic<std::uint64_t> countAndHotIdx_{0};
  std::array<std::unique_ptr<Counts>, 2> counts_;
  mutable std::mutex mu_;  // scrapes, resets and changes of resolution
  std::chrono::steady_clock::time_point lastReset_;
};

class HistogramVec : public MetricVec<Histogram> {
 public:
  HistogramVec(std::string name, std::string help, std::vector<std::string> labelNames,
               std::vector<double> bounds, NativeHistogramOptions native = {})
      : MetricVec<Histogram>(std::move(name), std::move(help), std::move(labelNames),
                             [bounds = std::move(bounds), native] {
                               return std::make_unique<Histogram>(bounds, native);
                             }) {}
};

}  // namespace tessarind::service
