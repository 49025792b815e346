#include "service/application/middleware_chains.h"

#include <string>
#include <utility>

#include "operations/error.h"
#include "operations/query.h"
#include "service/application/error_reply.h"
#include "service/application/routes.h"
#include "service/middleware/constant_time.h"
#include "service/middleware/url_signature.h"

namespace tessarind::service {
namespace {

// Refusals answered by ErrorReply with this copy of the options.
Refusal replyWith(const ServerOptions& o) {
  return [o](Request& r, ResponseWriter& w, const operations::Error& e) { ErrorReply(r, w, e, o); };
}

}  // namespace

std::vector<MiddlewareFunction> common(const ServerOptions& o) {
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
  std::vector<MiddlewareFunction> list{o.CORS ? withCORS(o) : MiddlewareFunction{}};
  for (auto& m : common(o)) list.push_back(std::move(m));
  return chain(std::move(fn), list);
}

Handler ImageMiddleware(Handler controller, const ServerOptions& o) {
  std::vector<MiddlewareFunction> list{
      o.CORS ? withCORS(o) : MiddlewareFunction{},
      o.EnableURLSignature ? validateURLSignature(o) : MiddlewareFunction{},
      validateImage(o),
  };
  for (auto& m : common(o)) list.push_back(std::move(m));
  return chain(std::move(controller), list);
}

MiddlewareFunction withCORS(const ServerOptions&) { return withCORS(); }

MiddlewareFunction validateURLSignature(const ServerOptions& o) {
  return refuseWith(replyWith(o), [key = o.URLSignatureKey](const Request& r) {
    return checkURLSignature(r, key);
  });
}

MiddlewareFunction validateImage(const ServerOptions& o) {
  const bool getSources = !o.Mount.empty() || o.EnableURLSource;
  return refuseWith(replyWith(o), [getSources](const Request& r) -> const operations::Error* {
    return isGet(r) && !getSources ? &operations::ErrGetWithoutURLSource() : nullptr;
  });
}

MiddlewareFunction validate(const ServerOptions& o) {
  return refuseWith(replyWith(o), [](const Request& r) -> const operations::Error* {
    return isGet(r) || r.method == "POST" ? nullptr : &operations::ErrMethodRejected();
  });
}

MiddlewareFunction authorizeClient(const ServerOptions& o) {
  return refuseWith(replyWith(o), [key = o.APIKey](const Request& r) -> const operations::Error* {
    std::string offered(r.headers.Get("API-Key"));
    if (offered.empty()) {
      const operations::QueryParams query = operations::ParseQuery(r.rawQuery);
      if (const auto it = query.find("key"); it != query.end() && !it->second.empty())
        offered = it->second.front();
    }
    return constantTimeEqual(offered, key) ? nullptr : &operations::ErrAPIKeyRejected();
  });
}

MiddlewareFunction throttle(const ServerOptions& o) {
  if (o.Concurrency <= 0) return {};
  return throttleRequests(o.Concurrency, o.Burst);
}

MiddlewareFunction filterEndpoint(const ServerOptions& o) {
  return refuseWith(
      replyWith(o), [disabled = o.Endpoints](const Request& r) -> const operations::Error* {
        return endpointsAllow(disabled, r) ? nullptr : &operations::ErrEndpointDisabled();
      });
}

}  // namespace tessarind::service
