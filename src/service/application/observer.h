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

// The level of a finished request: error from 500, warning from 400, debug
// for a matched route ending in "/health", else info.
int requestLevel(const Request& r, int status);

// The outermost handler: attaches an empty ImageStats to the request, times
// `next` (a request that waits for its body is timed until the stage after
// it has run, see ResponseWriter::afterBody), reports to `metrics` (may be
// null: metrics off) and writes one
// access-log record at requestLevel, its "uri" as logURI gives it. The
// recorded status is the last one set (200 when none) and the size that of
// the body produced, also for HEAD. `metrics` must outlive the handler. When
// `next` throws, the in-flight count is still decremented and nothing is
// reported or logged.
Handler observe(RequestMetrics* metrics, Handler next, Logger logger);

}  // namespace tessarind::service
