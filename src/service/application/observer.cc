#include "service/application/observer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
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

// One request under observation, from its head to what became of its reply:
// counted in flight while it lives, its statistics attached to the request
// while a stage of it runs. It keeps what the record needs of the request
// (the request itself may be gone by the time a transport reports).
class Observation {
 public:
  Observation(RequestMetrics* metrics, Logger logger, std::size_t sizeBefore)
      : metrics_(metrics),
        logger_(std::move(logger)),
        sizeBefore_(sizeBefore),
        start_(std::chrono::steady_clock::now()) {
    if (metrics_) metrics_->inFlight(1);
  }
  ~Observation() {
    if (metrics_) metrics_->inFlight(-1);
  }
  Observation(const Observation&) = delete;
  Observation& operator=(const Observation&) = delete;

  // Runs one stage of the request with the statistics attached; a stage
  // that throws leaves the request unrecorded, whatever is reported later.
  void run(const Handler& stage, Request& r, ResponseWriter& w) {
    struct Attach {
      Request& r;
      ImageStats* before;
      ~Attach() { r.stats = before; }
    } attach{r, r.stats};
    r.stats = &stats_;
    abandoned_ = true;
    stage(r, w);
    abandoned_ = false;
    seen_.method = r.method;
    seen_.target = r.target;
    seen_.path = r.path;
    seen_.rawQuery = r.rawQuery;
    seen_.proto = r.proto;
    seen_.remoteAddr = r.remoteAddr;
    seen_.pattern = r.pattern;
  }

  // The last stage has returned: its status and size are the reply's.
  void handled(const ResponseWriter& w) {
    handledAt_ = std::chrono::steady_clock::now();
    status_ = w.recordedStatus();
    bytes_ = static_cast<std::int64_t>(w.body().size() - std::min(sizeBefore_, w.body().size()));
  }

  // Records the request as the client got it: the handler's status and size
  // when its reply went out (or could not be sent through no doing of the
  // client), 499 and nothing when the client went away first, 400 and
  // nothing when its stream was reset for breaking the protocol.
  void finish(Delivery d) {
    if (abandoned_) return;
    const std::chrono::duration<double> elapsed =
        handledAt_.value_or(std::chrono::steady_clock::now()) - start_;
    int status = status_;
    std::int64_t bytes = bytes_;
    if (d == Delivery::kClientGone) {
      status = kStatusClientClosedRequest;
      bytes = 0;
    } else if (d == Delivery::kMalformed) {
      status = 400;
      bytes = 0;
    }
    if (metrics_) metrics_->observe(seen_, status, elapsed, stats_);

    const int level = requestLevel(seen_, status);
    if (!logger_.Enabled(level)) return;

    const std::size_t colon = seen_.remoteAddr.rfind(':');
    std::vector<LogAttr> attrs;
    attrs.reserve(12);
    attrs.push_back(
        {"ip", colon == std::string::npos ? seen_.remoteAddr : seen_.remoteAddr.substr(0, colon)});
    attrs.push_back({"method", seen_.method});
    attrs.push_back({"uri", logURI(seen_)});
    attrs.push_back({"proto", seen_.proto});
    attrs.push_back({"route", seen_.pattern});
    attrs.push_back({"status", std::int64_t{status}});
    attrs.push_back({"bytes", bytes});
    attrs.push_back({"duration", elapsed.count()});
    if (!stats_.Input.empty()) {
      attrs.push_back({"input", stats_.Input});
      attrs.push_back({"output", stats_.Output});
      attrs.push_back({"input_bytes", stats_.Bytes});
      attrs.push_back({"input_megapixels", std::round(stats_.Pixels / 10000) / 100});
    }
    logger_.Log(level, "request", std::move(attrs));
  }

 private:
  RequestMetrics* metrics_;
  Logger logger_;
  std::size_t sizeBefore_;
  std::chrono::steady_clock::time_point start_;
  std::optional<std::chrono::steady_clock::time_point> handledAt_;  // unset: never handled
  ImageStats stats_;
  Request seen_;  // what the record shows of the request
  int status_ = 200;
  std::int64_t bytes_ = 0;
  bool abandoned_ = false;  // a stage threw
};

}  // namespace

Handler observe(RequestMetrics* metrics, Handler next, Logger logger) {
  return
      [metrics, next = std::move(next), logger = std::move(logger)](Request& r, ResponseWriter& w) {
        auto observation = std::make_shared<Observation>(metrics, logger, w.body().size());
        observation->run(next, r, w);
        const bool reported = w.delivery.expected();
        if (reported) {
          // Recorded once the server says what became of the reply; until then
          // the observation lives with the writer.
          w.delivery.listen([observation](Delivery d) { observation->finish(d); });
        }
        if (!w.afterBody) {
          observation->handled(w);
          if (!reported) observation->finish(Delivery::kWritten);
          return;
        }
        // The request waits for its body: the stage that runs once it is in
        // hand ends the handling.
        w.afterBody = [observation, reported, rest = std::move(w.afterBody)](Request& r2,
                                                                             ResponseWriter& w2) {
          observation->run(rest, r2, w2);
          observation->handled(w2);
          if (!reported) observation->finish(Delivery::kWritten);
        };
      };
}

}  // namespace tessarind::service
