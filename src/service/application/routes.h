#pragma once

// The route table: the service routes and the eighteen image routes under the
// path prefix, matched exactly ("/" also catches every path nothing else
// matches), with the router's redirect to clean paths and its plain 404.

#include <functional>
#include <string>
#include <string_view>

#include "operations/operations.h"
#include "operations/url_path.h"
#include "service/application/cli.h"
#include "service/transport/http.h"

namespace tessarind::service {

// The handlers of the routes: the service routes, each wrapped in Middleware
// by the table, and the controller of each image route, wrapped in
// ImageMiddleware. The defaults answer 501 in plain text; `metrics` is
// registered only when EnableMetrics is set and it is present.
struct ServiceHandlers {
  Handler index = notImplemented("index");
  Handler form = notImplemented("form");
  Handler health = notImplemented("health");
  Handler metrics;
  std::function<Handler(operations::Operation)> image = [](operations::Operation) {
    return notImplemented("image");
  };

  static Handler notImplemented(std::string name);
};

// Builds the table once; it is read-only afterwards. The returned handler
// sets Request::pattern to the matched pattern before the route runs.
Handler NewServerMux(const ServerOptions& o, ServiceHandlers handlers = {});

// Whether a request goes to one of the image routes, the ones that take a
// body: its path is exactly one of their patterns under -path-prefix (the
// router redirects any other spelling first), whatever the method, since an
// image route's work is the same heavy work whether or not the image came in
// the body.
std::function<bool(const Request&)> imageRouteMatcher(const ServerOptions& o);

// routePattern lives with the path helpers (operations/url_path.h).
using operations::routePattern;

// The clean form of a request path, which the router redirects to: rooted,
// then cleaned lexically (operations::cleanPath), with a trailing slash kept.
std::string cleanRequestPath(std::string_view path);

// False when the request names a disabled endpoint: the last "/"-separated
// piece of its path ("index" when that is empty), compared exactly.
bool endpointsAllow(const Endpoints& disabled, const Request& r);

}  // namespace tessarind::service
