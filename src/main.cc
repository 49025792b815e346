#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/application/cli.h"
#include "service/application/log.h"
#include "service/application/service_root.h"
#include "service/application/startup.h"
#include "worker/image_worker.h"

namespace {

// Ends the process at once with `status`: libvips threads may still be
// working, so no static destructor runs.
[[noreturn]] void quit(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tessarind::service;
  // A worker process the service started runs jobs only.
  if (const auto channel = tessarind::worker::imageWorkerChannel()) {
    ProcessLogger log;  // plain lines on standard error
    tessarind::worker::RunImageWorker(*channel, [&log](std::string_view m) { log.debug(m); });
  }
  const std::vector<std::string> args(argv, argv + argc);
  const Command command = ParseCommand(args, ProcessEnvironment());
  switch (command.outcome) {
    case Command::Outcome::kHelp:
    case Command::Outcome::kVersion: std::fputs(command.text.c_str(), stdout); return 0;
    case Command::Outcome::kError: std::fprintf(stderr, "%s\n", command.text.c_str()); return 1;
    case Command::Outcome::kRun: break;
  }
  ProcessLogger log;  // plain lines on standard error until the root configures it
  auto started = startUp(*command.flags, log);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    quit(1);
  }
  ServiceRoot root(std::move(*started), log);
  if (const int status = root.serve(); status != 0) quit(status);
  return 0;
}
