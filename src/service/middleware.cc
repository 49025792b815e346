#include "service/middleware.h"

#include "service/image_controller.h"
#include "service/throttle.h"

#include <chrono>
#include <memory>
#include <utility>

namespace tessarind::service {

Handler chain(Handler h, const std::vector<middleware>& list) {
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (*it) h = (*it)(std::move(h));
  }
  return h;
}

std::vector<middleware> common(const ServerOptions& o) {
  return {
      validate(o),
      defaultHeaders,
      o.HTTPCacheTTL >= 0 ? setCacheHeaders(o.HTTPCacheTTL) : middleware{},
      o.APIKey.empty() ? middleware{} : authorizeClient(o),
      o.Concurrency > 0 ? throttle(o) : middleware{},
      o.Endpoints.empty() ? middleware{} : filterEndpoint(o),
  };
}

Handler Middleware(Handler fn, const ServerOptions& o) {
  std::vector<middleware> list{o.CORS ? withCORS(o) : middleware{}};
  for (auto& m : common(o)) list.push_back(std::move(m));
  return chain(std::move(fn), list);
}

ImageRouteBuilder ImageMiddleware(const ServerOptions& o) {
  return [o](operations::Operation op) {
    std::vector<middleware> list{
        o.CORS ? withCORS(o) : middleware{},
        o.EnableURLSignature ? validateURLSignature(o) : middleware{},
        validateImage(o),
    };
    for (auto& m : common(o)) list.push_back(std::move(m));
    return chain(imageController(o, op), list);
  };
}

bool isGet(const Request& r) noexcept { return r.method == "GET" || r.method == "HEAD"; }

// Placeholders: each keeps the constructor's shape until its check is built.
middleware withCORS(const ServerOptions&) { return {}; }
middleware validateURLSignature(const ServerOptions&) { return {}; }
middleware validateImage(const ServerOptions&) { return {}; }
middleware validate(const ServerOptions&) {
  return [](Handler next) { return next; };
}
Handler defaultHeaders(Handler next) { return next; }
middleware setCacheHeaders(std::int64_t) { return {}; }
middleware authorizeClient(const ServerOptions&) { return {}; }
// One limiter per call, so every route has its own buckets.
middleware throttle(const ServerOptions& o) {
  if (o.Concurrency <= 0) return {};
  auto limiter = std::make_shared<RateLimiter>(o.Concurrency, o.Burst);
  return [limiter](Handler next) -> Handler {
    return [limiter, next = std::move(next)](Request& r, ResponseWriter& w) {
      if (limiter->Admit(r, w, std::chrono::steady_clock::now())) next(r, w);
    };
  };
}
middleware filterEndpoint(const ServerOptions&) { return {}; }

}  // namespace tessarind::service
