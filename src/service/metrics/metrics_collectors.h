#pragma once

// The two standard collectors: the operating-system process (processor time,
// memory, file descriptors, start time; the series names every Prometheus
// user knows) and the C++ runtime of the service (the allocator's figures,
// the thread count, the compiler and standard library versions).

#include <string>
#include <vector>

#include "service/metrics/metrics_registry.h"

namespace tessarind::service {

// Reads the process's figures from `procDir` (a /proc/<pid> directory) and the
// boot time from `procDir`/../stat at each scrape. A figure that cannot be
// read contributes no series and no error.
class ProcessCollector : public Collector {
 public:
  explicit ProcessCollector(std::string procDir = "/proc/self");
  tl::expected<void, std::string> Collect(std::vector<MetricFamily>& out) const override;

 private:
  std::string dir_;
};

// The allocator's figures (glibc's mallinfo2), the number of threads, and an
// info series with the compiler and standard library versions.
class RuntimeCollector : public Collector {
 public:
  explicit RuntimeCollector(std::string procDir = "/proc/self");
  tl::expected<void, std::string> Collect(std::vector<MetricFamily>& out) const override;

 private:
  std::string dir_;
};

}  // namespace tessarind::service
