#pragma once

// The middleware's common shape: a middleware takes the next handler and
// returns the handler that wraps it; a chain lists them outermost first, and
// an absent (empty) entry is skipped, so a check that is switched off costs
// nothing per request. The middleware that need none of the service's
// options live here; the application binds the others to its options
// (application/middleware_chains.h).

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "operations/error.h"
#include "service/middleware/token_bucket.h"
#include "service/transport/http.h"

namespace tessarind::service {

using MiddlewareFunction = std::function<Handler(Handler next)>;

// `h` wrapped so that list[0] runs first and `h` last; absent entries skipped.
Handler chain(Handler h, const std::vector<MiddlewareFunction>& list);

// How a middleware answers a request it refuses: one complete response.
using Refusal = std::function<void(Request&, ResponseWriter&, const operations::Error&)>;

// A middleware that answers the request through `reply` when `check` names
// an error for it (a non-null `const operations::Error*`), and passes it on
// otherwise.
template <typename Check>
MiddlewareFunction refuseWith(Refusal reply, Check check) {
  return [reply = std::move(reply), check = std::move(check)](Handler next) -> Handler {
    return [reply, check, next = std::move(next)](Request& r, ResponseWriter& w) {
      if (const operations::Error* e = check(r)) return reply(r, w, *e);
      next(r, w);
    };
  };
}

// Answers a CORS preflight itself (204, no body, nothing further runs); adds
// the CORS headers to every other request (cors.h).
MiddlewareFunction withCORS();
// Sets "Server" to "tessarind <version> (libvips <version>)".
Handler defaultHeaders(Handler next);
// Adds "Expires" and "Cache-Control" to GET and HEAD requests of any path but
// the public ones under `prefix`.
MiddlewareFunction setCacheHeaders(std::int64_t ttl, std::string prefix = "/");
// Admits requests through a rate limiter of its own (throttle.h): every call
// makes new buckets.
MiddlewareFunction throttleRequests(std::int64_t rate, std::int64_t burst);

}  // namespace tessarind::service
