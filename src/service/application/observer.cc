#include "service/application/observer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "service/application/log_uri.h"

namespace tessarind::service {

int requestLevel(const Request& r, int status) {
  if (status >= 500) return kLevelError;
  if (status >= 400) return kLevelWarn;
  if (std::string_view(r.pattern).ends_with("/health")) return kLevelDebug;
  return kLevelInfo;
}

namespace {

// One request under observation, from its head to its reply: counted in
// flight while it lives (also when it never finishes), its statistics
// attached to the request while a stage of it runs.
class Observation {
 public:
  Observation(RequestMetrics* metrics, std::size_t sizeBefore)
      : metrics_(metrics), sizeBefore_(sizeBefore), start_(std::chrono::steady_clock::now()) {
    if (metrics_) metrics_->inFlight(1);
  }
  ~Observation() {
    if (metrics_) metrics_->inFlight(-1);
  }
  Observation(const Observation&) = delete;
  Observation& operator=(const Observation&) = delete;

  // Runs one stage of the request with the statistics attached.
  void run(const Handler& stage, Request& r, ResponseWriter& w) {
    struct Attach {
      Request& r;
      ImageStats* before;
      ~Attach() { r.stats = before; }
    } attach{r, r.stats};
    r.stats = &stats_;
    stage(r, w);
  }

  void finish(const Request& r, const ResponseWriter& w, const Logger& logger) {
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
    const int status = w.recordedStatus();
    const auto bytes =
        static_cast<std::int64_t>(w.body().size() - std::min(sizeBefore_, w.body().size()));
    if (metrics_) metrics_->observe(r, status, elapsed, stats_);

    const int level = requestLevel(r, status);
    if (!logger.Enabled(level)) return;

    const std::size_t colon = r.remoteAddr.rfind(':');
    std::vector<LogAttr> attrs;
    attrs.reserve(12);
    attrs.push_back(
        {"ip", colon == std::string::npos ? r.remoteAddr : r.remoteAddr.substr(0, colon)});
    attrs.push_back({"method", r.method});
    attrs.push_back({"uri", logURI(r)});
    attrs.push_back({"proto", r.proto});
    attrs.push_back({"route", r.pattern});
    attrs.push_back({"status", std::int64_t{status}});
    attrs.push_back({"bytes", bytes});
    attrs.push_back({"duration", elapsed.count()});
    if (!stats_.Input.empty()) {
      attrs.push_back({"input", stats_.Input});
      attrs.push_back({"output", stats_.Output});
      attrs.push_back({"input_bytes", stats_.Bytes});
      attrs.push_back({"input_megapixels", std::round(stats_.Pixels / 10000) / 100});
    }
    logger.Log(level, "request", std::move(attrs));
  }

 private:
  RequestMetrics* metrics_;
  std::size_t sizeBefore_;
  std::chrono::steady_clock::time_point start_;
  ImageStats stats_;
};

}  // namespace

Handler observe(RequestMetrics* metrics, Handler next, Logger logger) {
  return
      [metrics, next = std::move(next), logger = std::move(logger)](Request& r, ResponseWriter& w) {
        auto observation = std::make_shared<Observation>(metrics, w.body().size());
        observation->run(next, r, w);
        if (!w.afterBody) return observation->finish(r, w, logger);
        // The request waits for its body: the observation ends with the stage
        // that runs once the body is in hand.
        w.afterBody = [observation, rest = std::move(w.afterBody), &logger](Request& r2,
                                                                            ResponseWriter& w2) {
          observation->run(rest, r2, w2);
          observation->finish(r2, w2, logger);
        };
      };
}

}  // namespace tessarind::service
