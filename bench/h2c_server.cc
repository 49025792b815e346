// The service as the benchmarks' HTTP/2 peer: the same command line, route
// table and server settings as the service binary, but every connection
// speaks HTTP/2 in the clear from its first byte (prior knowledge), so that
// HTTP/2 can be measured without TLS in the way. Runs until SIGINT or
// SIGTERM. Not installed; the service itself has no cleartext HTTP/2.
//   h2c_server [the service's flags...]

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/application/cli.h"
#include "service/application/log.h"
#include "service/application/service_root.h"
#include "service/application/service_server.h"
#include "service/application/startup.h"
#include "worker/image_worker.h"

int main(int argc, char** argv) {
  using namespace tessarind::service;
  // The image workers the service starts are this executable again.
  if (const auto channel = tessarind::worker::imageWorkerChannel()) {
    ProcessLogger log;
    tessarind::worker::RunImageWorker(*channel, [&log](std::string_view m) { log.debug(m); });
  }
  const Command command =
      ParseCommand(std::vector<std::string>(argv, argv + argc), ProcessEnvironment());
  if (command.outcome != Command::Outcome::kRun) {
    std::fprintf(stderr, "%s\n", command.text.c_str());
    return command.outcome == Command::Outcome::kError ? 1 : 0;
  }
  ProcessLogger log;
  auto started = startUp(*command.flags, log);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  ServiceRoot root(std::move(*started), log);
  ServerSettings settings = root.settings();
  settings.cleartextHttp2 = true;
  HttpServer server(std::move(settings), root.handler());
  if (const int status = Server(server, root.options(), log.messages()); status != 0)
    std::_Exit(status);
  return 0;
}
