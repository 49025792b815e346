// The service as the benchmarks' HTTP/2 peer: the same command line, route
// table and server settings as the service binary, but every connection
// speaks HTTP/2 in the clear from its first byte (prior knowledge), so that
// HTTP/2 can be measured without TLS in the way. Runs until SIGINT or
// SIGTERM. Not installed; the service itself has no cleartext HTTP/2.
//   h2c_server [the service's flags...]

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "operations/body_source.h"
#include "service/application/cli.h"
#include "service/application/controllers.h"
#include "service/application/log.h"
#include "service/application/observer.h"
#include "service/application/routes.h"
#include "service/application/service_server.h"
#include "service/application/startup.h"
#include "service/transport/server.h"
#include "worker/image_worker.h"

namespace {

using namespace tessarind::service;

void Serve(const ServerOptions& o) {
  SetDefaultLogger(std::cerr, o.LogFormat, o.LogLevel);
  ServiceHandlers handlers;
  handlers.health = healthController();
  Handler root = observe(nullptr, NewServerMux(o, std::move(handlers)),
                         NewLogger(std::cout, o.LogFormat, o.LogLevel));
  boost::asio::io_context signals;
  boost::asio::signal_set set(signals, SIGINT, SIGTERM);
  set.async_wait([](boost::system::error_code, int) {});
  ServerSettings settings = serverSettings(o, [](std::string_view m) { ProcessLog(m); });
  settings.cleartextHttp2 = true;
  HttpServer server(std::move(settings), std::move(root));
  if (auto listening = server.listen({o.Address, o.Port, o.UnixSocket}); !listening) {
    std::fprintf(stderr, "listen: %s\n", listening.error().c_str());
    std::exit(1);
  }
  if (auto serving = server.serve(); !serving) {
    std::fprintf(stderr, "listen: %s\n", serving.error().c_str());
    std::exit(1);
  }
  signals.run();
  (void)server.shutdown(std::chrono::seconds(5));
}

}  // namespace

int main(int argc, char** argv) {
  // The image workers the service starts are this executable again.
  if (const auto channel = tessarind::worker::imageWorkerChannel())
    tessarind::worker::RunImageWorker(*channel, debug);
  tessarind::operations::RegisterBodySource();
  const Command command =
      ParseCommand(std::vector<std::string>(argv, argv + argc), ProcessEnvironment());
  if (command.outcome != Command::Outcome::kRun) {
    std::fprintf(stderr, "%s\n", command.text.c_str());
    return command.outcome == Command::Outcome::kError ? 1 : 0;
  }
  run(*command.flags, Serve);
  return 0;
}
