#pragma once

// The middleware chains of the routes. A middleware takes the next handler and
// returns the handler that wraps it; a chain lists them outermost first, and
// an absent (empty) entry is skipped, so a check that is switched off costs
// nothing per request.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "operations/operations.h"
#include "service/cache_headers.h"
#include "service/cli.h"
#include "service/http.h"

namespace tessarind::service {

using MiddlewareFunction = std::function<Handler(Handler next)>;

// `h` wrapped so that list[0] runs first and `h` last; absent entries skipped.
Handler chain(Handler h, const std::vector<MiddlewareFunction>& list);

// The six entries every route shares, in this order: validate,
// defaultHeaders, setCacheHeaders, authorizeClient, throttle, filterEndpoint
// (the last four absent when their setting is off).
std::vector<MiddlewareFunction> common(const ServerOptions& o);

// A service route (index, form, health, metrics): withCORS, then common.
Handler Middleware(Handler fn, const ServerOptions& o);

// An image route: the builder gives, for one operation, the image controller
// wrapped in withCORS, validateURLSignature, validateImage, then common.
// Every call of the builder makes its own middleware instances.
using ImageRouteBuilder = std::function<Handler(operations::Operation)>;
ImageRouteBuilder ImageMiddleware(const ServerOptions& o);

// isGet lives with the request (operations/request.h).
using operations::isGet;

// The middleware constructors. Every refusal is answered by ErrorReply with
// the middleware's own copy of the options, and keeps the headers that
// earlier steps set.

// Answers a CORS preflight itself (204, no body, nothing further runs); adds
// the CORS headers to every other request (cors.h).
MiddlewareFunction withCORS(const ServerOptions& o);
// Refuses a request whose "sign" does not decode (400) or does not match
// (403) (url_signature.h).
MiddlewareFunction validateURLSignature(const ServerOptions& o);
// Refuses GET and HEAD with 405 when there is neither a mount nor remote
// sources.
MiddlewareFunction validateImage(const ServerOptions& o);
// Refuses any method but GET, HEAD and POST (exactly) with 405.
MiddlewareFunction validate(const ServerOptions& o);
// Sets "Server" to "tessarind <version> (libvips <version>)".
Handler defaultHeaders(Handler next);
// Adds "Expires" and "Cache-Control" to GET and HEAD requests of any path but
// the public ones under `prefix`.
MiddlewareFunction setCacheHeaders(std::int64_t ttl, std::string prefix = "/");
// Refuses with 401 unless the "API-Key" header (or, when that is empty or
// absent, the first "key" parameter) is the configured key.
MiddlewareFunction authorizeClient(const ServerOptions& o);
MiddlewareFunction throttle(const ServerOptions& o);
// Refuses a disabled endpoint with 501 (endpointsAllow in routes.h).
MiddlewareFunction filterEndpoint(const ServerOptions& o);

}  // namespace tessarind::service
