/*
 * Collects the registered collectors' families at each scrape, checks them and orders them, and
 * provides the atomic add and load for doubles stored as their bits. Gather copies the collector
 * list under the mutex and runs every Collect outside it. It then merges families of one name and
 * sorts labels, series and families, failing on a mismatched family or a duplicated series.
 */
#include "service/metrics/metrics_registry.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace tessarind::service {

// compare_exchange_weak reloads `old` on failure, so each retry recomputes the sum from the latest
// bits and no concurrent add is lost; relaxed order, so the add orders no other memory.
void atomicAddDouble(std::atomic<std::uint64_t>& bits, double delta) noexcept {
  std::uint64_t old = bits.load(std::memory_order_relaxed);
  while (!bits.compare_exchange_weak(
      old, std::bit_cast<std::uint64_t>(std::bit_cast<double>(old) + delta),
      std::memory_order_relaxed)) {
  }
}

double loadDouble(const std::atomic<std::uint64_t>& bits) noexcept {
  return std::bit_cast<double>(bits.load(std::memory_order_relaxed));
}

tl::expected<void, std::string> MetricRegistry::Register(std::shared_ptr<const Collector> c) {
  if (!c) return tl::unexpected<std::string>("registering a null collector");
  std::lock_guard lock(mu_);
  // Compares pointers: a distinct collector contributing the same families passes here.
  if (std::find(collectors_.begin(), collectors_.end(), c) != collectors_.end()) {
    return tl::unexpected<std::string>("collector registered twice");
  }
  collectors_.push_back(std::move(c));
  return {};
}

void MetricRegistry::MustRegister(std::shared_ptr<const Collector> c) {
  if (auto ok = Register(std::move(c)); !ok) {
    std::fprintf(stderr, "metrics: %s\n", ok.error().c_str());
    std::abort();
  }
}

namespace {

std::string describe(const std::string& name, const std::vector<LabelPair>& labels) {
  std::string s = name + "{";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i) s += ",";
    s += labels[i].name + "=\"" + labels[i].value + "\"";
  }
  return s + "}";
}

}  // namespace

tl::expected<std::vector<MetricFamily>, std::string> MetricRegistry::Gather() const {
  std::vector<std::shared_ptr<const Collector>> collectors;
  {
    std::lock_guard lock(mu_);
    // Collect runs without mu_ held; the copied shared pointers keep every collector alive for the
    // scrape.
    collectors = collectors_;
  }
  std::vector<MetricFamily> collected;
  for (const auto& c : collectors) {
    // The first failing collector ends the gather with its message, and the families collected so
    // far are dropped.
    if (auto ok = c->Collect(collected); !ok) return tl::unexpected(std::move(ok.error()));
  }
  // Merge by name: each family is written once, whole.
  std::map<std::string, MetricFamily> byName;
  for (auto& f : collected) {
    // std::map keeps the families in name order for the output.
    auto [it, made] = byName.try_emplace(f.name);
    MetricFamily& into = it->second;
    if (made) {
      into = std::move(f);
      continue;
    }
    if (into.type != f.type || into.help != f.help) {
      return tl::unexpected("metric family " + f.name +
                            " collected twice with a different type or help");
    }
    for (auto& m : f.metrics) into.metrics.push_back(std::move(m));
  }
  std::vector<MetricFamily> out;
  out.reserve(byName.size());
  for (auto& [name, f] : byName) {
    // Labels are sorted within each series first, so the series order and the duplicate check
    // below do not depend on the order a collector gave them.
    for (auto& m : f.metrics) std::sort(m.labels.begin(), m.labels.end());
    std::sort(f.metrics.begin(), f.metrics.end(),
              [](const Metric& a, const Metric& b) { return a.labels < b.labels; });
    for (std::size_t i = 1; i < f.metrics.size(); ++i) {
      if (f.metrics[i].labels == f.metrics[i - 1].labels) {
        return tl::unexpected("collected metric " + describe(name, f.metrics[i].labels) +
                              " was collected before with the same name and label values");
      }
    }
    // A family with no series, such as a label vector with no children yet, is left out.
    if (!f.metrics.empty()) out.push_back(std::move(f));
  }
  return out;
}

GaugeFunc::GaugeFunc(std::string name, std::string help, std::vector<LabelPair> constLabels,
                     std::function<double()> read)
    : name_(std::move(name)),
      help_(std::move(help)),
      labels_(std::move(constLabels)),
      read_(std::move(read)) {}

tl::expected<void, std::string> GaugeFunc::Collect(std::vector<MetricFamily>& out) const {
  Metric m;
  m.labels = labels_;
  m.value = read_();
  out.push_back({name_, help_, MetricType::kGauge, {}});
  out.back().metrics.push_back(std::move(m));
  return {};
}

}  // namespace tessarind::service
