#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "operations/body_source.h"
#include "operations/fs_source.h"
#include "operations/http_source.h"
#include "service/application/cli.h"
#include "service/application/controllers.h"
#include "service/application/log.h"
#include "service/application/observer.h"
#include "service/application/routes.h"
#include "service/application/service_server.h"
#include "service/application/startup.h"
#include "service/metrics/metrics.h"
#include "service/transport/server.h"
#include "service/workers/worker_pool.h"
#include "worker/image_worker.h"

namespace {

using namespace tessarind::service;

// Sets up the loggers and the route table, then serves until shutdown.
void Serve(const ServerOptions& o) {
  SetDefaultLogger(std::cerr, o.LogFormat, o.LogLevel);
  const std::unique_ptr<Metrics> metrics = o.EnableMetrics ? NewMetrics(engineMemStats) : nullptr;
  Logger access = NewLogger(std::cout, o.LogFormat, o.LogLevel);
  ServiceHandlers handlers;
  handlers.index = indexController(o);
  handlers.form = formController(o);
  handlers.health = healthController();
  if (metrics) handlers.metrics = metrics->Handler();
  Handler root = observe(metrics.get(), NewServerMux(o, std::move(handlers)), std::move(access));
  Server(o, std::move(root), [](std::string_view message) { ProcessLog(message); });
}

}  // namespace

int main(int argc, char** argv) {
  // A worker process the service started runs jobs only.
  if (const auto channel = tessarind::worker::imageWorkerChannel())
    tessarind::worker::RunImageWorker(*channel, debug);
  // Every image source kind registers before the command line is read; the
  // configuration builds them at start-up.
  tessarind::operations::RegisterBodySource();
  tessarind::operations::RegisterFileSystemSource();
  tessarind::operations::RegisterHTTPSource();
  const std::vector<std::string> args(argv, argv + argc);
  const Command command = ParseCommand(args, ProcessEnvironment());
  switch (command.outcome) {
    case Command::Outcome::kHelp:
    case Command::Outcome::kVersion: std::fputs(command.text.c_str(), stdout); return 0;
    case Command::Outcome::kError: std::fprintf(stderr, "%s\n", command.text.c_str()); return 1;
    case Command::Outcome::kRun: break;
  }
  run(*command.flags, Serve);
  return 0;
}
