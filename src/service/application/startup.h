#pragma once

// Start-up: turning the resolved options into what the service's root is
// built from. In a fixed order: the processor count, libvips configured and
// started, ServerOptions filled, the memory-release thread, the checks a
// value parser cannot make, and the placeholder image.

#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "service/application/cli.h"
#include "service/application/log.h"
#include "service/workers/worker_pool.h"
#include "worker/process_memory.h"

namespace tessarind::service {

// What start-up decided, for the root.
struct StartUp {
  ServerOptions options;
  int processors = 1;            // the processors the service uses: -cpus, else the CPUs available
  WorkerPool::Settings workers;  // the image worker processes and their libvips settings
  std::unique_ptr<worker::MemoryRelease> release;  // returns free memory; null without -mrelease
};

// Runs the start-up sequence; its messages and warnings go to `log` (plain
// lines at this point) and standard output. A failed check gives its one
// line, for standard error and exit status 1.
tl::expected<StartUp, std::string> startUp(const Flags& flags, ProcessLogger& log);

}  // namespace tessarind::service
