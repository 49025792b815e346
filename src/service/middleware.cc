/*
 * Builds the handler chains of the routes. chain wraps a handler in a list of middlewares so that
 * the first entry runs first. common gives the entries every route shares, with switched-off
 * checks left as empty entries. Middleware and ImageMiddleware put route-specific entries in front
 * of these. refuseWith turns a check that returns an error or nullptr into a middleware that
 * answers through ErrorReply or passes the request on. Each constructor copies what it needs from
 * the options into its closures.
 */
#include "service/middleware.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <utility>

#include "operations/error.h"
#include "operations/query.h"
#include "service/constant_time.h"
#include "service/cors.h"
#include "service/error_reply.h"
#include "service/image_controller.h"
#include "service/routes.h"
#include "service/throttle.h"
#include "service/url_signature.h"

namespace tessarind::service {

Handler chain(Handler h, const std::vector<MiddlewareFunction>& list) {
  // Wrapping from the back makes the first entry outermost: for {A, B}, h becomes B(h) and then
  // A(B(h)). Empty entries are skipped.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (*it) h = (*it)(std::move(h));
  }
  return h;
}

std::vector<MiddlewareFunction> common(const ServerOptions& o) {
  // The order is the run order, so the method check runs before authorization, throttling and the
  // endpoint filter.
  return {
      validate(o),
      defaultHeaders,
      o.HTTPCacheTTL >= 0 ? setCacheHeaders(o.HTTPCacheTTL, o.PathPrefix) : MiddlewareFunction{},
      o.APIKey.empty() ? MiddlewareFunction{} : authorizeClient(o),
      o.Concurrency > 0 ? throttle(o) : MiddlewareFunction{},
      o.Endpoints.empty() ? MiddlewareFunction{} : filterEndpoint(o),
  };
}

Handler Middleware(Handler fn, const ServerOptions& o) {
  // CORS comes before validate because validate refuses OPTIONS with 405. A preflight must be
  // answered before that check sees it.
  std::vector<MiddlewareFunction> list{o.CORS ? withCORS(o) : MiddlewareFunction{}};
  for (auto& m : common(o)) list.push_back(std::move(m));
  return chain(std::move(fn), list);
}

ImageRouteBuilder ImageMiddleware(const ServerOptions& o) {
  // The options are captured by copy. Each call runs common(o) again, so each operation route gets
  // its own throttle limiter.
  return [o](operations::Operation op) {
    std::vector<MiddlewareFunction> list{
        o.CORS ? withCORS(o) : MiddlewareFunction{},
        o.EnableURLSignature ? validateURLSignature(o) : MiddlewareFunction{},
        validateImage(o),
    };
    for (auto& m : common(o)) list.push_back(std::move(m));
    // The chain runs on the request head; the controller once the body is in hand.
    return chain(withBody(imageController(o, op)), list);
  };
}

namespace {

// A middleware that answers the request through ErrorReply when `refusal`
// names an error for it, and passes it on otherwise.
template <typename Check>
MiddlewareFunction refuseWith(const ServerOptions& o, Check refusal) {
  return [o, refusal](Handler next) -> Handler {
    return [o, refusal, next = std::move(next)](Request& r, ResponseWriter& w) {
      // A non-null error ends the request here, and `next` never runs.
      if (const operations::Error* e = refusal(r)) return ErrorReply(r, w, *e, o);
      next(r, w);
    };
  };
}

}  // namespace

MiddlewareFunction withCORS(const ServerOptions&) {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& r, ResponseWriter& w) {
      if (isPreflight(r)) return answerPreflight(r, w);
      addCORSHeaders(r, w);
      next(r, w);
    };
  };
}

MiddlewareFunction validateURLSignature(const ServerOptions& o) {
  return refuseWith(
      o, [key = o.URLSignatureKey](const Request& r) { return checkURLSignature(r, key); });
}

MiddlewareFunction validateImage(const ServerOptions& o) {
  // Computed once, when the middleware is built, not per request.
  const bool getSources = !o.Mount.empty() || o.EnableURLSource;
  return refuseWith(o, [getSources](const Request& r) -> const operations::Error* {
    return isGet(r) && !getSources ? &operations::ErrGetWithoutURLSource() : nullptr;
  });
}

MiddlewareFunction validate(const ServerOptions& o) {
  return refuseWith(o, [](const Request& r) -> const operations::Error* {
    // The method is compared exactly, so "post" is refused.
    return isGet(r) || r.method == "POST" ? nullptr : &operations::ErrMethodRejected();
  });
}

Handler defaultHeaders(Handler next) {
  // The Server text is built once per wrapped handler and copied into the closure.
  std::string server =
      "tessarind " + std::string(Version()) + " (libvips " + std::string(kVipsVersion) + ")";
  return [server = std::move(server), next = std::move(next)](Request& r, ResponseWriter& w) {
    w.Header().Set("Server", server);
    next(r, w);
  };
}

MiddlewareFunction setCacheHeaders(std::int64_t ttl, std::string prefix) {
  return [ttl, prefix = std::move(prefix)](Handler next) -> Handler {
    return
        [ttl, exempt = publicPaths(prefix), next = std::move(next)](Request& r, ResponseWriter& w) {
          // The exempt paths are computed once per wrapped handler and compared to the request
          // path exactly.
          if (isGet(r) && std::find(exempt.begin(), exempt.end(), r.path) == exempt.end()) {
            addCacheHeaders(w.Header(), ttl, std::chrono::system_clock::now());
          }
          next(r, w);
        };
  };
}

MiddlewareFunction authorizeClient(const ServerOptions& o) {
  return refuseWith(o, [key = o.APIKey](const Request& r) -> const operations::Error* {
    // The header takes precedence; the "key" query parameter is read only when the header is empty
    // or absent.
    std::string offered(r.headers.Get("API-Key"));
    if (offered.empty()) {
      const operations::QueryParams query = operations::ParseQuery(r.rawQuery);
      if (const auto it = query.find("key"); it != query.end() && !it->second.empty())
        offered = it->second.front();
    }
    // With a key set, an empty offer fails on length alone.
    return constantTimeEqual(offered, key) ? nullptr : &operations::ErrAPIKeyRejected();
  });
}

// One limiter per call, so every route has its own buckets.
MiddlewareFunction throttle(const ServerOptions& o) {
  // An empty function, which chain skips.
  if (o.Concurrency <= 0) return {};
  // All copies of the handler share this limiter, so its state persists across the route's
  // requests.
  auto limiter = std::make_shared<RateLimiter>(o.Concurrency, o.Burst);
  return [limiter](Handler next) -> Handler {
    return [limiter, next = std::move(next)](Request& r, ResponseWriter& w) {
      if (limiter->Admit(r, w, std::chrono::steady_clock::now())) next(r, w);
    };
  };
}

MiddlewareFunction filterEndpoint(const ServerOptions& o) {
  // The disabled-endpoint list is copied into the check.
  return refuseWith(o, [disabled = o.Endpoints](const Request& r) -> const operations::Error* {
    return endpointsAllow(disabled, r) ? nullptr : &operations::ErrEndpointDisabled();
  });
}

}  // namespace tessarind::service
