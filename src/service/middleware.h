#pragma once

// The middleware chains of the routes. A middleware takes the next handler and
// returns the handler that wraps it; a chain lists them outermost first, and
// an absent (empty) entry is skipped, so a check that is switched off costs
// nothing per request.

#include <cstdint>
#include <functional>
#include <vector>

#include "operations/operations.h"
#include "service/cli.h"
#include "service/http.h"

namespace tessarind::service {

using middleware = std::function<Handler(Handler next)>;

// `h` wrapped so that list[0] runs first and `h` last; absent entries skipped.
Handler chain(Handler h, const std::vector<middleware>& list);

// The six entries every route shares, in this order: validate,
// defaultHeaders, setCacheHeaders, authorizeClient, throttle, filterEndpoint
// (the last four absent when their setting is off).
std::vector<middleware> common(const ServerOptions& o);

// A service route (index, form, health, metrics): withCORS, then common.
Handler Middleware(Handler fn, const ServerOptions& o);

// An image route: the builder gives, for one operation, the image controller
// wrapped in withCORS, validateURLSignature, validateImage, then common.
// Every call of the builder makes its own middleware instances.
using ImageRouteBuilder = std::function<Handler(operations::Operation)>;
ImageRouteBuilder ImageMiddleware(const ServerOptions& o);

// True when the method is exactly "GET" or "HEAD" (case-sensitive).
bool isGet(const Request& r) noexcept;

// The middleware constructors. Those not built yet return an absent entry
// (validate and defaultHeaders, which are always present, pass through).
middleware withCORS(const ServerOptions& o);
middleware validateURLSignature(const ServerOptions& o);
middleware validateImage(const ServerOptions& o);
middleware validate(const ServerOptions& o);
Handler defaultHeaders(Handler next);
middleware setCacheHeaders(std::int64_t ttl);
middleware authorizeClient(const ServerOptions& o);
middleware throttle(const ServerOptions& o);
middleware filterEndpoint(const ServerOptions& o);

}  // namespace tessarind::service
