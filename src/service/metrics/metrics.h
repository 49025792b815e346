#pragma once

// The service's metrics: HTTP requests by route, method and status, their
// durations, the requests in flight, the images opened by type, their sizes
// and resolutions, libvips's memory, the build's versions, and the process
// and runtime collectors, all in one private registry exposed at /metrics.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "imaging/types.h"
#include "operations/version.h"
#include "service/metrics/metrics_histogram.h"
#include "service/metrics/metrics_registry.h"
#include "service/metrics/request_metrics.h"
#include "service/transport/http.h"

namespace tessarind::service {

// The libvips version the build-information series shows.
inline constexpr std::string_view kLibvipsVersionLabel = operations::kVipsVersion;

// "GET", "HEAD", "POST" and "OPTIONS" as they are (case-sensitive); any
// other method "other".
std::string_view metricMethod(std::string_view method);

// The libvips figures of the image work, read at each scrape.
using EngineMemory = std::function<imaging::MemStats()>;

class Metrics : public RequestMetrics {
 public:
  explicit Metrics(EngineMemory engine);

  void inFlight(int delta) override;
  // Counts the request under its route pattern ("none" when no route
  // matched), method and status, times it, and for a request that opened an
  // image counts the image (output "none" when it failed) and observes its
  // size and megapixels.
  void observe(const Request& r, int status, std::chrono::duration<double> elapsed,
               const ImageStats& stats) override;
  // The exposition handler of the registry; valid as long as this record.
  service::Handler Handler() const;

 private:
  std::shared_ptr<MetricRegistry> registry_;
  std::shared_ptr<MetricVec<Counter>> requests_;
  std::shared_ptr<HistogramVec> duration_;
  Gauge* inFlight_;
  std::shared_ptr<MetricVec<Counter>> images_;
  std::shared_ptr<HistogramVec> bytes_;
  std::shared_ptr<HistogramVec> pixels_;
};

// Makes the registry with the eleven metrics and the two standard collectors;
// the libvips gauges read `engine` (absent: this process's own figures).
std::unique_ptr<Metrics> NewMetrics(EngineMemory engine = {});

}  // namespace tessarind::service
