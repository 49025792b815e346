/*
 * Builds the service's metric set on one private registry. The constructor registers the request,
 * image and in-flight series, a constant build series, four libvips gauges and the two collectors.
 * After that, observe and inFlight update the series as requests are handled. The libvips gauges
 * and the collectors compute their values only when a scrape gathers the registry.
 */
#include "service/metrics/metrics.h"

#include <string>

#include "imaging/vips.h"
#include "operations/version.h"
#include "service/metrics/metrics_collectors.h"
#include "service/metrics/metrics_handler.h"

namespace tessarind::service {
namespace {

// Wraps one MemStats field as a gauge without labels. The lambda keeps copies of `read` and
// `engine` and calls engine() on each read, so each of the four gauges takes its own fresh reading
// per scrape.
std::shared_ptr<GaugeFunc> vipsGauge(std::string name, std::string help,
                                     double (*read)(const imaging::MemStats&),
                                     const EngineMemory& engine) {
  return std::make_shared<GaugeFunc>(std::move(name), std::move(help), std::vector<LabelPair>{},
                                     [read, engine] { return read(engine()); });
}

}  // namespace

// Returns one of the listed literals or "other", never a view into `method`, so the label stays
// valid after the request's buffer is gone. Matching is exact: "get" and "PUT" both become
// "other", which keeps the label to five values.
std::string_view metricMethod(std::string_view method) {
  for (const std::string_view known : {"GET", "HEAD", "POST", "OPTIONS"}) {
    if (method == known) return known;
  }
  return "other";
}

Metrics::Metrics(EngineMemory engine)
    : registry_(std::make_shared<MetricRegistry>()),
      requests_(std::make_shared<MetricVec<Counter>>(
          "tessarind_http_requests_total",
          "Number of HTTP requests by route, method and status code.",
          std::vector<std::string>{"route", "method", "code"})),
      duration_(std::make_shared<HistogramVec>(
          "tessarind_http_request_duration_seconds",
          "Duration of the HTTP requests by route and method.",
          std::vector<std::string>{"route", "method"},
          std::vector<double>{0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60})),
      images_(std::make_shared<MetricVec<Counter>>(
          "tessarind_images_total",
          "Number of images by route, input and output type; the output is none if the request "
          "failed.",
          std::vector<std::string>{"route", "input", "output"})),
      bytes_(std::make_shared<HistogramVec>(
          "tessarind_image_input_bytes", "Size of the images by input type.",
          std::vector<std::string>{"input"},
          std::vector<double>{10000, 50000, 100000, 500000, 1000000, 2500000, 5000000, 10000000,
                              25000000, 50000000, 100000000})),
      pixels_(std::make_shared<HistogramVec>(
          "tessarind_image_input_megapixels", "Resolution of the images by input type.",
          std::vector<std::string>{"input"},
          std::vector<double>{0.1, 0.5, 1, 2, 4, 8, 12, 18, 24, 50, 100})) {
  // inFlight_ points at this vector's single unlabelled child. No member of Metrics keeps the
  // vector; after the constructor it is reachable only through the registry. inFlight_ is valid
  // only as long as the vector lives.
  auto inFlight = std::make_shared<MetricVec<Gauge>>("tessarind_http_requests_in_flight",
                                                     "Number of HTTP requests being served.",
                                                     std::vector<std::string>{});
  inFlight_ = &inFlight->With({});
  registry_->MustRegister(requests_);
  registry_->MustRegister(duration_);
  registry_->MustRegister(inFlight);
  registry_->MustRegister(images_);
  registry_->MustRegister(bytes_);
  registry_->MustRegister(pixels_);
  registry_->MustRegister(std::make_shared<GaugeFunc>(
      "tessarind_build_info", "Versions of tessarind and libvips, the value is always 1.",
      std::vector<LabelPair>{{"libvips", std::string(kLibvipsVersionLabel)},
                             {"version", std::string(operations::Version())}},
      [] { return 1.0; }));
  registry_->MustRegister(vipsGauge(
      "tessarind_vips_memory_bytes", "Memory allocated by libvips.",
      [](const imaging::MemStats& s) { return static_cast<double>(s.Mem); }, engine));
  registry_->MustRegister(vipsGauge(
      "tessarind_vips_memory_highwater_bytes", "Highest memory allocated by libvips.",
      [](const imaging::MemStats& s) { return static_cast<double>(s.MemHigh); }, engine));
  registry_->MustRegister(vipsGauge(
      "tessarind_vips_allocations", "Number of active allocations of libvips.",
      [](const imaging::MemStats& s) { return static_cast<double>(s.Allocs); }, engine));
  registry_->MustRegister(vipsGauge(
      "tessarind_vips_open_files", "Number of files opened by libvips.",
      [](const imaging::MemStats& s) { return static_cast<double>(s.Files); }, engine));
  registry_->MustRegister(std::make_shared<RuntimeCollector>());
  registry_->MustRegister(std::make_shared<ProcessCollector>());
}

void Metrics::inFlight(int delta) { inFlight_->AddInt(delta); }

void Metrics::observe(const Request& r, int status, std::chrono::duration<double> elapsed,
                      const ImageStats& stats) {
  // A request that matched no route has an empty pattern; labelling it "none" puts all such
  // requests in one series.
  const std::string_view route =
      r.pattern.empty() ? std::string_view("none") : std::string_view(r.pattern);
  const std::string_view method = metricMethod(r.method);
  // The status becomes its decimal text, so 404 gives the code label "404". elapsed counts seconds
  // as a double, in the same unit as the buckets from 0.01 to 60.
  requests_->With({route, method, std::to_string(status)}).Inc();
  duration_->With({route, method}).Observe(elapsed.count());
  // Requests that opened no image stop here, so the image counters and histograms see only image
  // work.
  if (stats.Input.empty()) return;
  const std::string_view output =
      stats.Output.empty() ? std::string_view("none") : std::string_view(stats.Output);
  images_->With({route, stats.Input, output}).Inc();
  bytes_->With({stats.Input}).Observe(static_cast<double>(stats.Bytes));
  // Converts pixels to megapixels for the buckets: a 4000 by 3000 image has 12,000,000 pixels and
  // is observed as 12.
  pixels_->With({stats.Input}).Observe(stats.Pixels / 1000000);
}

service::Handler Metrics::Handler() const { return expositionHandler(registry_); }

std::unique_ptr<Metrics> NewMetrics(EngineMemory engine) {
  // An empty function falls back to reading this process's own libvips figures.
  if (!engine) engine = imaging::ReadMemStats;
  return std::make_unique<Metrics>(std::move(engine));
}

}  // namespace tessarind::service
