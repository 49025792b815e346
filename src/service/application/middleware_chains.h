#pragma once

// The middleware chains of the routes, bound to the service's options. Every
// refusal is answered by ErrorReply with the middleware's own copy of the
// options, and keeps the headers that earlier steps set.

#include <cstdint>
#include <functional>

#include "operations/operations.h"
#include "service/application/cli.h"
#include "service/middleware/middleware.h"
#include "service/transport/http.h"

namespace tessarind::service {

// The six entries every route shares, in this order: validate,
// defaultHeaders, setCacheHeaders, authorizeClient, throttle, filterEndpoint
// (the last four absent when their setting is off).
std::vector<MiddlewareFunction> common(const ServerOptions& o);

// A service route (index, form, health, metrics): withCORS, then common.
Handler Middleware(Handler fn, const ServerOptions& o);

// An image route: for one operation's controller, the chain of withCORS,
// validateURLSignature, validateImage, then common. Every call makes its own
// middleware instances. The chain runs on the request head; the controller
// then leaves its own work for once the body is in hand.
Handler ImageMiddleware(Handler controller, const ServerOptions& o);

// isGet lives with the request (operations/request.h).
using operations::isGet;

// The middleware constructors.

// CORS as middleware.h's withCORS.
MiddlewareFunction withCORS(const ServerOptions& o);
// Refuses a request whose "sign" does not decode (400) or does not match
// (403) (url_signature.h).
MiddlewareFunction validateURLSignature(const ServerOptions& o);
// Refuses GET and HEAD with 405 when there is neither a mount nor remote
// sources.
MiddlewareFunction validateImage(const ServerOptions& o);
// Refuses any method but GET, HEAD and POST (exactly) with 405.
MiddlewareFunction validate(const ServerOptions& o);
// Refuses with 401 unless the "API-Key" header (or, when that is empty or
// absent, the first "key" parameter) is the configured key.
MiddlewareFunction authorizeClient(const ServerOptions& o);
// One limiter per call, so every route has its own buckets; absent without
// -concurrency.
MiddlewareFunction throttle(const ServerOptions& o);
// Refuses a disabled endpoint with 501 (endpointsAllow in routes.h).
MiddlewareFunction filterEndpoint(const ServerOptions& o);

}  // namespace tessarind::service
