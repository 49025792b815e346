#include <cstdio>
#include <string>
#include <vector>

#include "imaging/vips.h"
#include "service/cli.h"

int main(int argc, char** argv) {
  using tessarind::service::Command;
  const std::vector<std::string> args(argv, argv + argc);
  const Command command = tessarind::service::ParseCommand(args, tessarind::service::ProcessEnvironment());
  switch (command.outcome) {
    case Command::Outcome::kHelp:
    case Command::Outcome::kVersion:
      std::fputs(command.text.c_str(), stdout);
      return 0;
    case Command::Outcome::kError:
      std::fprintf(stderr, "%s\n", command.text.c_str());
      return 1;
    case Command::Outcome::kRun:
      break;
  }
  const auto& flags = *command.flags;
  tessarind::imaging::Configure(flags.Int("vips-concurrency"), flags.Int("vips-cache-size"),
                                flags.Int("vips-cache-mem") << 20);
  tessarind::imaging::Startup();
  std::printf("tessarind %s: the imaging engine is ready; the HTTP service is not built yet\n",
              std::string(tessarind::service::Version()).c_str());
  return 0;
}
