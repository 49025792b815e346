/*
 * Provides handler chaining and middleware constructors for CORS, the Server header, cache headers
 * and throttling. Each constructor returns a function that wraps the next handler in a closure
 * holding its own state.
 */
#include "service/middleware/middleware.h"

#include <algorithm>
#include <memory>

#include "operations/request.h"
#include "operations/version.h"
#include "service/middleware/cache_headers.h"
#include "service/middleware/cors.h"
#include "service/middleware/throttle.h"

namespace tessarind::service {

Handler chain(Handler h, const std::vector<MiddlewareFunction>& list) {
  // Wrapping from the back makes list[0] outermost, so it runs first; empty entries are skipped.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (*it) h = (*it)(std::move(h));
  }
  return h;
}

MiddlewareFunction withCORS() {
  return [](Handler next) -> Handler {
    return [next = std::move(next)](Request& r, ResponseWriter& w) {
      if (isPreflight(r)) return answerPreflight(r, w);
      addCORSHeaders(r, w);
      next(r, w);
    };
  };
}

Handler defaultHeaders(Handler next) {
  // The Server text is built once per wrapped handler and copied into the closure.
  std::string server = "tessarind " + std::string(operations::Version()) + " (libvips " +
                       std::string(operations::kVipsVersion) + ")";
  return [server = std::move(server), next = std::move(next)](Request& r, ResponseWriter& w) {
    w.Header().Set("Server", server);
    next(r, w);
  };
}

MiddlewareFunction setCacheHeaders(std::int64_t ttl, std::string prefix) {
  return [ttl, prefix = std::move(prefix)](Handler next) -> Handler {
    return [ttl, exempt = publicPaths(prefix), next = std::move(next)](Request& r,
                                                                       ResponseWriter& w) {
      // Only GET and HEAD paths outside the public list get cache headers.
      if (operations::isGet(r) && std::find(exempt.begin(), exempt.end(), r.path) == exempt.end()) {
        addCacheHeaders(w.Header(), ttl, std::chrono::system_clock::now());
      }
      next(r, w);
    };
  };
}

MiddlewareFunction throttleRequests(std::int64_t rate, std::int64_t burst) {
  // Each call makes a new limiter, which is shared by all copies of the handlers it wraps.
  auto limiter = std::make_shared<RateLimiter>(rate, burst);
  return [limiter](Handler next) -> Handler {
    return [limiter, next = std::move(next)](Request& r, ResponseWriter& w) {
      if (limiter->Admit(r, w, std::chrono::steady_clock::now())) next(r, w);
    };
  };
}

}  // namespace tessarind::service
