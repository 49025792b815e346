#pragma once

// Start-up: turning the resolved options into a running service. In a fixed
// order: the processor count, libvips configured and started, ServerOptions
// filled, the memory-release thread, the checks a value parser cannot make,
// the placeholder image, the image sources and the server.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service/cli.h"

namespace tessarind::service {

// What run hands the finished configuration to: it serves until a graceful
// shutdown and then returns.
using ServeFunction = std::function<void(const ServerOptions&)>;

// The command's action. Ends the process with status 1 (one line on standard
// error) on a failed check; returns once `serve` has returned.
void run(const Flags& flags, const ServeFunction& serve);

// ServerOptions from the resolved options, before the checks: every field the
// options fill, the lists parsed; PlaceholderImage not yet loaded.
ServerOptions serverOptionsFrom(const Flags& flags);

// Writes the message and a newline on standard error and ends the process
// with status 1 at once.
[[noreturn]] void exitWithError(std::string_view message);

// Whether DEBUG is exactly "tessarind" or "*" (read at every call).
bool debugEnabled();
// Writes through the process logger when debugEnabled().
void debug(std::string_view message);

// The start-up checks: each returns only when the value is good.
void checkMountDirectory(const std::string& path);
void checkHTTPCacheTTL(std::int64_t ttl);
// "TLS needs both -certfile and -keyfile" when exactly one is empty; else "".
std::string checkTLSFlags(const std::string& certfile, const std::string& keyfile);

std::vector<std::string> parseForwardHeaders(std::string_view text);
std::vector<Origin> parseOrigins(std::string_view text);
Endpoints parseEndpoints(std::string_view text);

}  // namespace tessarind::service
