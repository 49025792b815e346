/*
 * Wraps a handler to count it as in flight, give it a fresh per-request statistics record, time
 * it, and then report status, byte count and duration to the metrics and, when the level is
 * enabled, to the log.
 */
#include "service/observer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "service/log_uri.h"

namespace tessarind::service {

int requestLevel(const Request& r, int status) {
  if (status >= 500) return kLevelError;
  if (status >= 400) return kLevelWarn;
  // Health-check routes succeed often, so their 2xx and 3xx land at debug.
  if (std::string_view(r.pattern).ends_with("/health")) return kLevelDebug;
  return kLevelInfo;
}

Handler observe(RequestMetrics* metrics, Handler next, Logger logger) {
  return [metrics, next = std::move(next), logger = std::move(logger)](Request& r, ResponseWriter& w) {
    struct InFlight {
      RequestMetrics* m;
      // Raised on entry and lowered in the destructor, so the count also drops when next throws.
      explicit InFlight(RequestMetrics* metrics_) : m(metrics_) { if (m) m->inFlight(1); }
      ~InFlight() { if (m) m->inFlight(-1); }
      InFlight(const InFlight&) = delete;
      InFlight& operator=(const InFlight&) = delete;
    } inFlight(metrics);

    imageStats stats;
    struct Attach {
      Request& r;
      imageStats* before;
      // `stats` lives on this frame, so the previous pointer is put back on every exit to keep
      // r.stats from pointing at it afterwards.
      ~Attach() { r.stats = before; }
    } attach{r, r.stats};
    r.stats = &stats;

    const std::size_t sizeBefore = w.body().size();
    const auto start = std::chrono::steady_clock::now();
    next(r, w);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

    const int status = w.recordedStatus();
    // Counts only bytes written during next; if the body shrank, min makes it 0.
    const auto bytes = static_cast<std::int64_t>(w.body().size() - std::min(sizeBefore, w.body().size()));
    // Metrics are recorded before the level check, so a disabled log level does not skip them.
    if (metrics) metrics->observe(r, status, elapsed, stats);

    const int level = requestLevel(r, status);
    if (!logger.Enabled(level)) return;

    // The last colon splits off the port: "[::1]:8080" leaves "[::1]"; with no colon the address
    // stays whole.
    const std::size_t colon = r.remoteAddr.rfind(':');
    std::vector<LogAttr> attrs;
    attrs.reserve(12);
    attrs.push_back({"ip", colon == std::string::npos ? r.remoteAddr : r.remoteAddr.substr(0, colon)});
    attrs.push_back({"method", r.method});
    attrs.push_back({"uri", logURI(r)});
    attrs.push_back({"proto", r.proto});
    attrs.push_back({"route", r.pattern});
    attrs.push_back({"status", std::int64_t{status}});
    attrs.push_back({"bytes", bytes});
    attrs.push_back({"duration", elapsed.count()});
    if (!stats.Input.empty()) {
      attrs.push_back({"input", stats.Input});
      attrs.push_back({"output", stats.Output});
      attrs.push_back({"input_bytes", stats.Bytes});
      // Two decimals: 12345678 pixels give round(1234.5678) / 100 = 12.35.
      attrs.push_back({"input_megapixels", std::round(stats.Pixels / 10000) / 100});
    }
    logger.Log(level, "request", std::move(attrs));
  };
}

}  // namespace tessarind::service
