#pragma once

// Start-up: turning the resolved options into a running service. In a fixed
// order: the processor count, libvips configured and started, ServerOptions
// filled, the memory-release thread, the checks a value parser cannot make,
// the placeholder image, the image sources and the server.

#include <functional>
#include <string_view>

#include "service/application/cli.h"

namespace tessarind::service {

// What run hands the finished configuration to: it serves until a graceful
// shutdown and then returns.
using ServeFunction = std::function<void(const ServerOptions&)>;

// The command's action. Ends the process with status 1 (one line on standard
// error) on a failed check; returns once `serve` has returned.
void run(const Flags& flags, const ServeFunction& serve);

// Writes the message and a newline on standard error and ends the process
// with status 1 at once.
[[noreturn]] void exitWithError(std::string_view message);

}  // namespace tessarind::service
