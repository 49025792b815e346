#pragma once

// A small metrics registry: counters, gauges, gauges read at scrape time and
// label vectors of them, gathered into metric families that the exposition
// formats (metrics_text.h, metrics_protobuf.h) write. Histograms live in
// metrics_histogram.h. Every metric is safe for concurrent use: label
// children are made under a lock, and a child once made is updated with
// atomics alone.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace tessarind::service {

// ---- what a scrape sees ----

enum class MetricType { kCounter, kGauge, kHistogram };

struct LabelPair {
  std::string name;
  std::string value;
  friend auto operator<=>(const LabelPair&, const LabelPair&) = default;
};

// A run of consecutive native buckets, `offset` from the end of the previous
// run (from index 0 for the first).
struct BucketSpan {
  std::int32_t offset = 0;
  std::uint32_t length = 0;
};

struct HistogramData {
  std::uint64_t count = 0;
  double sum = 0;
  // Classic buckets: upper bound and cumulative count; the infinite bucket
  // is `count` and not listed.
  std::vector<std::pair<double, std::uint64_t>> buckets;
  // Native buckets (when `native`): bucket i holds (2^((i-1)/2^schema), 2^(i/2^schema)].
  bool native = false;
  std::int32_t schema = 0;
  double zeroThreshold = 0;
  std::uint64_t zeroCount = 0;
  std::vector<BucketSpan> negativeSpans, positiveSpans;
  // Each bucket's count less that of the bucket before it (across spans).
  std::vector<std::int64_t> negativeDeltas, positiveDeltas;
};

struct Metric {
  std::vector<LabelPair> labels;  // sorted by name
  double value = 0;               // counters and gauges
  HistogramData histogram;        // histograms
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kGauge;
  std::vector<Metric> metrics;
};

// Something that contributes families at each scrape. Collect appends them
// to `out`, or fails with a message that the scrape answers with.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual tl::expected<void, std::string> Collect(std::vector<MetricFamily>& out) const = 0;
};

// ---- the registry ----

class MetricRegistry {
 public:
  // Fails for a null collector or one registered already. Families that
  // two collectors both contribute fail at Gather.
  tl::expected<void, std::string> Register(std::shared_ptr<const Collector> c);
  // Register, aborting the process on failure (a programming error).
  void MustRegister(std::shared_ptr<const Collector> c);
  // Every collector's families, merged by name and sorted by name, their
  // series sorted by labels. Fails on an inconsistent or duplicated series.
  tl::expected<std::vector<MetricFamily>, std::string> Gather() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<const Collector>> collectors_;
};

// ---- the simple metrics ----

// Adds `delta` to a double kept as its bits.
void atomicAddDouble(std::atomic<std::uint64_t>& bits, double delta) noexcept;
double loadDouble(const std::atomic<std::uint64_t>& bits) noexcept;

class Counter {
 public:
  static constexpr MetricType kType = MetricType::kCounter;
  void Inc() noexcept { n_.fetch_add(1, std::memory_order_relaxed); }
  double Value() const noexcept { return static_cast<double>(n_.load(std::memory_order_relaxed)); }
  void Write(Metric& m) const { m.value = Value(); }

 private:
  std::atomic<std::uint64_t> n_{0};
};

class Gauge {
 public:
  static constexpr MetricType kType = MetricType::kGauge;
  void Add(double delta) noexcept { atomicAddDouble(bits_, delta); }
  // Whole steps (such as requests in flight) without a compare-and-swap loop.
  void AddInt(std::int64_t delta) noexcept { n_.fetch_add(delta, std::memory_order_relaxed); }
  double Value() const noexcept {
    return loadDouble(bits_) + static_cast<double>(n_.load(std::memory_order_relaxed));
  }
  void Write(Metric& m) const { m.value = Value(); }

 private:
  std::atomic<std::uint64_t> bits_{0};
  std::atomic<std::int64_t> n_{0};
};

// A family of one metric kind with variable labels; each combination of
// label values is a child made on first use and kept for good. Finding a
// child takes no lock and writes no shared memory: children are published
// in an open-addressed table of atomic pointers, made under a lock. `T` has
// kType and Write(Metric&) const.
template <class T>
class MetricVec : public Collector {
 public:
  using Factory = std::function<std::unique_ptr<T>()>;
  MetricVec(
      std::string name, std::string help, std::vector<std::string> labelNames,
      Factory make = [] { return std::make_unique<T>(); })
      : name_(std::move(name)),
        help_(std::move(help)),
        labelNames_(std::move(labelNames)),
        make_(std::move(make)) {
    tables_.push_back(std::make_unique<Table>(kInitialSlots));
    table_.store(tables_.back().get(), std::memory_order_release);
  }

  // The child for these label values, one per label name, in their order.
  T& With(std::initializer_list<std::string_view> values) {
    const std::size_t hash = hashOf(values);
    if (Child* c = find(*table_.load(std::memory_order_acquire), hash, values)) return *c->metric;
    std::lock_guard lock(mu_);
    Table* table = table_.load(std::memory_order_relaxed);
    if (Child* c = find(*table, hash, values)) return *c->metric;
    auto child = std::make_unique<Child>();
    child->hash = hash;
    child->values.assign(values.begin(), values.end());
    child->metric = make_();
    Child* made = child.get();
    children_.push_back(std::move(child));
    if (children_.size() * 2 > table->slots.size()) {
      // Readers of the old table still find what it holds; it stays until
      // this family goes.
      tables_.push_back(std::make_unique<Table>(table->slots.size() * 2));
      table = tables_.back().get();
      for (const auto& c : children_) insert(*table, c.get());
      table_.store(table, std::memory_order_release);
    } else {
      insert(*table, made);
    }
    return *made->metric;
  }

  tl::expected<void, std::string> Collect(std::vector<MetricFamily>& out) const override {
    MetricFamily f{name_, help_, T::kType, {}};
    std::lock_guard lock(mu_);
    f.metrics.reserve(children_.size());
    for (const auto& child : children_) {
      Metric m;
      for (std::size_t i = 0; i < labelNames_.size() && i < child->values.size(); ++i) {
        m.labels.push_back({labelNames_[i], child->values[i]});
      }
      child->metric->Write(m);
      f.metrics.push_back(std::move(m));
    }
    out.push_back(std::move(f));
    return {};
  }

 private:
  struct Child {
    std::size_t hash = 0;
    std::vector<std::string> values;
    std::unique_ptr<T> metric;
  };
  struct Table {
    explicit Table(std::size_t n) : slots(n) {}  // n: a power of two
    std::vector<std::atomic<Child*>> slots;
  };
  static constexpr std::size_t kInitialSlots = 64;

  static std::size_t hashOf(std::initializer_list<std::string_view> values) {
    std::size_t h = values.size();
    for (const auto v : values) h = (h ^ std::hash<std::string_view>{}(v)) * 0x100000001b3ULL;
    return h;
  }
  static Child* find(const Table& t, std::size_t hash,
                     std::initializer_list<std::string_view> values) {
    const std::size_t mask = t.slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Child* c = t.slots[i].load(std::memory_order_acquire);
      if (!c) return nullptr;
      if (c->hash == hash &&
          std::equal(c->values.begin(), c->values.end(), values.begin(), values.end()))
        return c;
    }
  }
  static void insert(Table& t, Child* c) {
    const std::size_t mask = t.slots.size() - 1;
    std::size_t i = c->hash & mask;
    while (t.slots[i].load(std::memory_order_relaxed)) i = (i + 1) & mask;
    t.slots[i].store(c, std::memory_order_release);
  }

  std::string name_, help_;
  std::vector<std::string> labelNames_;
  Factory make_;
  mutable std::mutex mu_;  // making children, and scrapes
  std::vector<std::unique_ptr<Child>> children_;
  std::vector<std::unique_ptr<Table>> tables_;
  std::atomic<Table*> table_{nullptr};
};

// A gauge without labels whose value is read from `read` at each scrape,
// with constant labels.
class GaugeFunc : public Collector {
 public:
  GaugeFunc(std::string name, std::string help, std::vector<LabelPair> constLabels,
            std::function<double()> read);
  tl::expected<void, std::string> Collect(std::vector<MetricFamily>& out) const override;

 private:
  std::string name_, help_;
  std::vector<LabelPair> labels_;
  std::function<double()> read_;
};

}  // namespace tessarind::service
