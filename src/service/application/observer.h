#pragma once

// The request observer: the outermost request handler. It attaches an empty
// image-statistics record to each request, times the route table, reports the
// outcome to the metrics and writes one access-log record per request.

#include <chrono>

#include "operations/image_stats.h"
#include "service/application/log.h"
#include "service/metrics/request_metrics.h"
#include "service/transport/http.h"

namespace tessarind::service {

using operations::ImageStats;
using operations::imageStatsOf;

// The status recorded for a request whose client went away before its reply
// was written ("client closed request", as web servers log it).
inline constexpr int kStatusClientClosedRequest = 499;

// The level of a finished request: error from 500, warning from 400, debug
// for a matched route ending in "/health", else info.
int requestLevel(const Request& r, int status);

// The outermost handler: attaches an empty ImageStats to the request, times
// `next` (a request that waits for its body is timed until the stage after
// it has run, see ResponseWriter::afterBody), reports to `metrics` (may be
// null: metrics off) and writes one access-log record at requestLevel, its
// "uri" as logURI gives it.
// The record is made once it is known what became of the reply: when the
// server reports it (ResponseWriter::delivery), else as soon as the handling
// has ended. A reply written (or one the server could not send) is recorded
// with the last status set (200 when none) and the size of the body
// produced, also for HEAD; a request whose client went away before its
// reply was written (a request whose body never came among them) with
// kStatusClientClosedRequest and size 0; one whose stream was reset for a
// malformed body with 400 and size 0. The request counts in flight until it
// is recorded. `metrics` must outlive the handler and every writer it saw.
// When `next` throws, the in-flight count is still decremented and nothing
// is reported or logged.
Handler observe(RequestMetrics* metrics, Handler next, Logger logger);

}  // namespace tessarind::service
