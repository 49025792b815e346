#pragma once

// The service's own HTTP server: its settings from the options (the route
// table's image routes as the requests that take a body, the pools sized to
// the image workers), and its run from the first request to a graceful stop.

#include <cstdint>
#include <functional>

#include "service/application/cli.h"
#include "service/transport/http.h"
#include "service/transport/server.h"

namespace tessarind::service {

// What a multipart form may hold beyond -max-allowed-size besides its file.
inline constexpr std::int64_t kFormOverhead = 64 << 10;

// The rule for each request's body: an image route's is read, up to
// -max-allowed-size when one is set (a multipart form kFormOverhead more,
// so that its file may use the whole limit), its reads past that failing
// with "image size exceeds the maximum of <limit> bytes"; any other
// request's is not read.
std::function<BodyRule(const Request&)> imageBodyRule(const ServerOptions& o);

// The settings of the service's server: the timeouts of the options, a
// worker pool sized to the `processors` the service uses (image
// work in one process leaves cores idle on libvips's own locks; a few more
// requests in flight fill them), -max-allowed-size as the longest body, and
// the image routes of the route table as the requests that take a body.
ServerSettings serverSettings(const ServerOptions& o, int processors, MessageLog log);

// Runs the service on `server` (made with serverSettings) until the first
// SIGINT or SIGTERM, then shuts down within five seconds. Returns the
// process's exit status: 0 after a graceful stop, 1 once it has logged that
// listening or serving failed ("listen: ...") or that the shutdown did not
// finish in time ("Server Shutdown Failed:..."). After a failure the server
// may still hold connections and threads: the process should end without
// destroying it. Signals during the shutdown are ignored.
[[nodiscard]] int Server(HttpServer& server, const ServerOptions& o, const MessageLog& log);

}  // namespace tessarind::service
