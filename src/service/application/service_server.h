#pragma once

// The service's own HTTP server: its settings from the options (the route
// table's image routes as the requests that take a body, the pools sized to
// the image workers), and its run from the first request to a graceful stop.

#include "service/application/cli.h"
#include "service/transport/http.h"
#include "service/transport/server.h"

namespace tessarind::service {

// The settings of the service's server: the timeouts of the options, a
// worker pool of one and a half times the processors the service uses (image
// work in one process leaves cores idle on libvips's own locks; a few more
// requests in flight fill them), -max-allowed-size as the longest body, and
// the image routes of the route table as the requests that take a body, and
// their GET and HEAD requests and image watermarks with a remote overlay as
// those that fetch.
ServerSettings serverSettings(const ServerOptions& o, MessageLog log);

// Runs the service until the first SIGINT or SIGTERM, then shuts down within
// five seconds and returns. Ends the process with status 1 when listening or
// serving fails ("listen: ...") or the shutdown does not finish in time
// ("Server Shutdown Failed:..."). Signals during the shutdown are ignored.
void Server(const ServerOptions& o, Handler root, MessageLog log = {});

}  // namespace tessarind::service
