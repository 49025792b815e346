#pragma once

// What the request observer reports about each request; the metrics
// component implements it.

#include <chrono>

#include "operations/image_stats.h"
#include "service/transport/http.h"

namespace tessarind::service {

using operations::ImageStats;

// The metrics the observer reports to; implemented by Metrics (metrics.h).
// Every member must be safe for concurrent use.
class RequestMetrics {
 public:
  virtual ~RequestMetrics() = default;
  // +1 when a request enters, -1 when it leaves (also when it aborts).
  virtual void inFlight(int delta) = 0;
  // Once per completed request, before the access-log record.
  virtual void observe(const Request& r, int status, std::chrono::duration<double> elapsed,
                       const ImageStats& stats) = 0;
};

}  // namespace tessarind::service
