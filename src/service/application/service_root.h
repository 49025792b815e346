#pragma once

// The service's composition root: built once in main from what start-up
// decided, it owns everything that lives as long as the service (the HTTP
// client that runs every remote fetch, the image sources, the image worker pool, the in-flight
// count, the metrics and the access logger, the memory-release thread) and
// hands each component what it uses through its constructor. The process
// logger, which start-up already writes to, is main's and outlives it.

#include <iostream>
#include <memory>

#include "service/application/in_flight_images.h"
#include "service/application/log.h"
#include "service/application/startup.h"
#include "service/metrics/metrics.h"
#include "service/transport/http.h"
#include "service/transport/server.h"
#include "service/workers/worker_pool.h"
#include "sources/http_client.h"
#include "sources/image_sources.h"

namespace tessarind::service {

// The three image sources (the request body, the mounted directory, remote
// URLs), built from the options; the remote source fetches with `client`,
// which must outlive them.
sources::ImageSources loadSources(const ServerOptions& o, const sources::HTTPClient& client);

class ServiceRoot {
 public:
  // Switches `log` to the configured format once the workers are starting;
  // `log` must outlive this.
  ServiceRoot(StartUp startUp, ProcessLogger& log);
  ServiceRoot(const ServiceRoot&) = delete;
  ServiceRoot& operator=(const ServiceRoot&) = delete;

  // Serves until SIGINT or SIGTERM and a graceful stop (Server): the
  // process's exit status. After a failure (status 1) the server is left as
  // it is: the process should end at once, without destroying this root.
  [[nodiscard]] int serve();

  // What serve runs: the server's settings and the observer over the route
  // table (valid as long as this root).
  ServerSettings settings();
  const Handler& handler() const noexcept { return root_; }
  const ServerOptions& options() const noexcept { return options_; }

 private:
  ProcessLogger& log_;
  StartUp startUp_;
  const ServerOptions& options_;  // startUp_'s
  sources::HTTPClient client_;    // every remote fetch, on its one loop thread
  sources::ImageSources sources_;
  WorkerPool workers_;
  InFlightImages inFlight_;
  std::unique_ptr<Metrics> metrics_;  // null: metrics off
  Logger access_;
  Handler root_;                        // the observer over the route table
  std::unique_ptr<HttpServer> server_;  // made by serve; ends first
};

}  // namespace tessarind::service
