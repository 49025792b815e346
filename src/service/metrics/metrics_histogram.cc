#include "service/metrics/metrics_histogram.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace tessarind::service {
namespace {

constexpr std::int32_t kMinSchema = -4;
constexpr std::int32_t kMaxSchema = 8;
constexpr std::uint64_t kHotBit = std::uint64_t{1} << 63;
constexpr std::uint64_t kStartedMask = kHotBit - 1;

// For schema s > 0: the 2^s lower bounds, within [0.5, 1), of the fractions
// that frexp gives, bucket j of one power of two starting above entry j.
const std::vector<double>& fractionBounds(std::int32_t schema) {
  static const auto table = [] {
    std::array<std::vector<double>, kMaxSchema + 1> t;
    for (std::int32_t s = 1; s <= kMaxSchema; ++s) {
      const int n = 1 << s;
      for (int j = 0; j < n; ++j) t[s].push_back(std::exp2(static_cast<double>(j) / n - 1));
    }
    return t;
  }();
  return table[schema];
}

// The bucket of schema s-1 that bucket `key` of schema s falls into.
std::int32_t halveKey(std::int32_t key) { return key > 0 ? (key + 1) / 2 : key / 2; }

}  // namespace

std::int32_t nativeSchemaFor(double factor) {
  // 2^(2^-s) <= factor  <=>  s >= -log2(log2(factor)).
  if (!(factor > 1)) return kMaxSchema;
  const double s = std::ceil(-std::log2(std::log2(factor)));
  return static_cast<std::int32_t>(std::clamp(s, double{kMinSchema}, double{kMaxSchema}));
}

std::int32_t nativeBucketIndex(double v, std::int32_t schema) {
  if (std::isinf(v)) return std::numeric_limits<std::int32_t>::max();
  int exp = 0;
  const double frac = std::frexp(v, &exp);
  if (schema > 0) {
    const auto& b = fractionBounds(schema);
    const auto j = std::lower_bound(b.begin(), b.end(), frac) - b.begin();
    return static_cast<std::int32_t>(j) + (exp - 1) * static_cast<std::int32_t>(b.size());
  }
  std::int32_t key = exp;
  if (frac == 0.5) --key;  // an exact power of two closes the bucket below
  const std::int32_t offset = (1 << -schema) - 1;
  return (key + offset) >> -schema;
}

// A sparse map of bucket index to count. Adding is lock-free; a bucket once
// made stays until clear(), which only runs while no observation uses the
// map.
class NativeBuckets {
 public:
  NativeBuckets() = default;
  NativeBuckets(const NativeBuckets&) = delete;
  NativeBuckets& operator=(const NativeBuckets&) = delete;
  ~NativeBuckets() { clear(); }

  // Adds `n` to bucket `key`; true when the bucket was made.
  bool add(std::int32_t key, std::int64_t n) {
    auto& head = heads_[static_cast<std::uint32_t>(key) % kHeads];
    Node* seen = head.load(std::memory_order_acquire);
    if (Node* p = find(seen, nullptr, key)) {
      p->count.fetch_add(n, std::memory_order_relaxed);
      return false;
    }
    auto node = std::make_unique<Node>(key, n, seen);
    while (!head.compare_exchange_weak(node->next, node.get(), std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
      // Another thread pushed: look through what it added.
      if (Node* p = find(node->next, seen, key)) {
        p->count.fetch_add(n, std::memory_order_relaxed);
        return false;
      }
      seen = node->next;
    }
    node.release();
    return true;
  }

  template <class F>
  void forEach(F&& f) const {
    for (const auto& head : heads_) {
      for (Node* p = head.load(std::memory_order_acquire); p; p = p->next) {
        f(p->key, p->count.load(std::memory_order_relaxed));
      }
    }
  }

  void clear() {
    for (auto& head : heads_) {
      Node* p = head.exchange(nullptr, std::memory_order_acq_rel);
      while (p) std::unique_ptr<Node> dead(std::exchange(p, p->next));
    }
  }

 private:
  struct Node {
    Node(std::int32_t k, std::int64_t n, Node* nx) : key(k), count(n), next(nx) {}
    const std::int32_t key;
    std::atomic<std::int64_t> count;
    Node* next;
  };
  static constexpr std::size_t kHeads = 64;

  static Node* find(Node* from, const Node* until, std::int32_t key) {
    for (Node* p = from; p != until; p = p->next) {
      if (p->key == key) return p;
    }
    return nullptr;
  }

  std::array<std::atomic<Node*>, kHeads> heads_{};
};

struct Histogram::Counts {
  explicit Counts(std::size_t classicBuckets, std::int32_t s)
      : classic(std::make_unique<std::atomic<std::uint64_t>[]>(classicBuckets)), schema(s) {}
  std::atomic<std::uint64_t> count{0};  // observations completed on this set
  std::atomic<std::uint64_t> sumBits{0};
  std::unique_ptr<std::atomic<std::uint64_t>[]> classic;  // per bound, not cumulative
  std::atomic<std::int32_t> schema;
  std::atomic<std::uint64_t> zero{0};
  std::atomic<std::uint32_t> bucketsNumber{0};
  NativeBuckets positive, negative;
};

Histogram::Histogram(std::vector<double> bounds, NativeHistogramOptions native, Clock now)
    : bounds_(std::move(bounds)),
      options_(native),
      schema_(nativeSchemaFor(native.bucketFactor)),
      now_(std::move(now)),
      lastReset_(now_()) {
  for (auto& c : counts_) c = std::make_unique<Counts>(bounds_.size(), schema_);
}

Histogram::~Histogram() = default;

void Histogram::observeInto(Counts& c, double v, std::size_t classic) const {
  if (classic < bounds_.size()) c.classic[classic].fetch_add(1, std::memory_order_relaxed);
  atomicAddDouble(c.sumBits, v);
  if (std::isnan(v)) return;
  const std::int32_t schema = c.schema.load(std::memory_order_relaxed);
  bool made = false;
  if (v > options_.zeroThreshold) {
    made = c.positive.add(nativeBucketIndex(v, schema), 1);
  } else if (v < -options_.zeroThreshold) {
    made = c.negative.add(nativeBucketIndex(-v, schema), 1);
  } else {
    c.zero.fetch_add(1, std::memory_order_relaxed);
  }
  if (made) c.bucketsNumber.fetch_add(1, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
  const auto classic = static_cast<std::size_t>(
      std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  const std::uint64_t n = countAndHotIdx_.fetch_add(1, std::memory_order_acq_rel);
  Counts& hot = *counts_[n >> 63];
  observeInto(hot, v, classic);
  hot.count.fetch_add(1, std::memory_order_release);
  if (hot.bucketsNumber.load(std::memory_order_relaxed) > options_.maxBuckets)
    limitBuckets(v, classic);
}

std::pair<Histogram::Counts*, Histogram::Counts*> Histogram::swapAndCool() const {
  const std::uint64_t n = countAndHotIdx_.fetch_add(kHotBit, std::memory_order_acq_rel);
  Counts* cold = counts_[n >> 63].get();
  Counts* hot = counts_[(n >> 63) ^ 1].get();
  while (cold->count.load(std::memory_order_acquire) != (n & kStartedMask))
    std::this_thread::yield();
  return {hot, cold};
}

void Histogram::resetCounts(Counts& c) const {
  c.count.store(0, std::memory_order_relaxed);
  c.sumBits.store(0, std::memory_order_relaxed);
  for (std::size_t i = 0; i < bounds_.size(); ++i) c.classic[i].store(0, std::memory_order_relaxed);
  c.schema.store(schema_, std::memory_order_relaxed);
  c.zero.store(0, std::memory_order_relaxed);
  c.bucketsNumber.store(0, std::memory_order_relaxed);
  c.positive.clear();
  c.negative.clear();
}

namespace {

// Adds the cold set into the hot one, which observations may be using;
// `mapKey` maps a cold bucket index to a hot one.
template <class MapKey>
void fold(Histogram::Counts& hot, const Histogram::Counts& cold, std::size_t classicBuckets,
          MapKey mapKey) {
  for (std::size_t i = 0; i < classicBuckets; ++i) {
    hot.classic[i].fetch_add(cold.classic[i].load(std::memory_order_relaxed),
                             std::memory_order_relaxed);
  }
  atomicAddDouble(hot.sumBits, loadDouble(cold.sumBits));
  hot.zero.fetch_add(cold.zero.load(std::memory_order_relaxed), std::memory_order_relaxed);
  const auto into = [&](NativeBuckets& to) {
    return [&](std::int32_t key, std::int64_t n) {
      if (to.add(mapKey(key), n)) hot.bucketsNumber.fetch_add(1, std::memory_order_relaxed);
    };
  };
  cold.positive.forEach(into(hot.positive));
  cold.negative.forEach(into(hot.negative));
  // Last: a wait for the hot set to settle counts on it.
  hot.count.fetch_add(cold.count.load(std::memory_order_relaxed), std::memory_order_release);
}

void spansOf(const NativeBuckets& buckets, std::vector<BucketSpan>& spans,
             std::vector<std::int64_t>& deltas) {
  std::vector<std::pair<std::int32_t, std::int64_t>> sorted;
  buckets.forEach([&](std::int32_t key, std::int64_t n) { sorted.emplace_back(key, n); });
  std::sort(sorted.begin(), sorted.end());
  std::int64_t previous = 0;
  std::int32_t next = 0;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    const auto [key, n] = sorted[i];
    if (i == 0 || key != next) spans.push_back({i == 0 ? key : key - next, 0});
    ++spans.back().length;
    deltas.push_back(n - previous);
    previous = n;
    next = key + 1;
  }
}

}  // namespace

void Histogram::limitBuckets(double v, std::size_t classic) {
  std::lock_guard lock(mu_);
  const std::uint64_t n = countAndHotIdx_.load(std::memory_order_acquire);
  const std::uint64_t hotIdx = n >> 63;
  Counts& hot = *counts_[hotIdx];
  Counts& cold = *counts_[hotIdx ^ 1];
  if (hot.bucketsNumber.load(std::memory_order_relaxed) <= options_.maxBuckets) return;

  const auto now = now_();
  if (now - lastReset_ >= options_.minResetInterval) {
    // Reset whole, keeping the observation that overflowed. The cold set is
    // empty and idle: it becomes hot with that one observation.
    resetCounts(cold);
    observeInto(cold, v, classic);
    cold.count.store(1, std::memory_order_relaxed);
    const std::uint64_t old =
        countAndHotIdx_.exchange(((hotIdx ^ 1) << 63) | 1, std::memory_order_acq_rel);
    while (hot.count.load(std::memory_order_acquire) != (old & kStartedMask))
      std::this_thread::yield();
    resetCounts(hot);
    lastReset_ = now;
    return;
  }

  // Halve the resolution: the empty cold set takes the next lower schema and
  // becomes hot; the old hot set is merged into it pairwise once idle.
  std::int32_t schema = cold.schema.load(std::memory_order_relaxed);
  if (schema == kMinSchema) return;
  --schema;
  cold.schema.store(schema, std::memory_order_relaxed);
  auto [newHot, newCold] = swapAndCool();
  fold(*newHot, *newCold, bounds_.size(), halveKey);
  resetCounts(*newCold);
  newCold->schema.store(schema, std::memory_order_relaxed);
}

void Histogram::Write(Metric& m) const {
  std::lock_guard lock(mu_);
  auto [hot, cold] = swapAndCool();
  HistogramData& h = m.histogram;
  h.count = cold->count.load(std::memory_order_relaxed);
  h.sum = loadDouble(cold->sumBits);
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < bounds_.size(); ++i) {
    cumulative += cold->classic[i].load(std::memory_order_relaxed);
    h.buckets.emplace_back(bounds_[i], cumulative);
  }
  h.native = true;
  h.schema = cold->schema.load(std::memory_order_relaxed);
  h.zeroThreshold = options_.zeroThreshold;
  h.zeroCount = cold->zero.load(std::memory_order_relaxed);
  spansOf(cold->positive, h.positiveSpans, h.positiveDeltas);
  spansOf(cold->negative, h.negativeSpans, h.negativeDeltas);
  // An empty native histogram still says that it is one.
  if (h.zeroCount == 0 && h.positiveSpans.empty() && h.negativeSpans.empty())
    h.positiveSpans.push_back({0, 0});

  fold(*hot, *cold, bounds_.size(), [](std::int32_t key) { return key; });
  const std::int32_t schema = cold->schema.load(std::memory_order_relaxed);
  resetCounts(*cold);
  cold->schema.store(schema, std::memory_order_relaxed);
}

}  // namespace tessarind::service
