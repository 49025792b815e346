/*
 * Builds the service's router: a table from exact patterns (the path prefix joined with each
 * route) to handlers, with the service routes wrapped in Middleware and each image operation's
 * controller wrapped in ImageMiddleware. A request first passes the clean-path check, which
 * answers a 301 to the clean form when its path differs. Otherwise its path is looked up exactly,
 * falling back to the pattern "/" and then to a plain 404. The matched pattern is recorded on the
 * request before its handler runs. Helpers here also decide disabled endpoints and image-route
 * membership.
 */
#include "service/application/routes.h"

#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "operations/operations.h"
#include "operations/url_path.h"
#include "service/application/middleware_chains.h"

namespace tessarind::service {
namespace {

// Escapes the five HTML-special characters so the Location can sit inside the href attribute of
// the redirect's body; every other byte is copied as it is.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The raw query is appended unchanged, so only the path part is escaped. Only GET and HEAD get the
// short HTML body and its Content-Type; any other method gets just the status and Location.
void redirectPermanent(Request& r, ResponseWriter& w, const std::string& clean) {
  std::string location = operations::escapePath(clean, operations::kLocationPathChars);
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  w.Header().Set("Location", location);
  const bool withBody = r.method == "GET" || r.method == "HEAD";
  if (withBody) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  if (withBody) w.Write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
}

// Answers when neither the exact path nor "/" has a route.
void notFound(Request&, ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write(std::string_view("404 page not found\n"));
}

struct ImageRoute {
  std::string_view path;
  operations::Operation operation;
};

// The one list of image routes: NewServerMux registers each of them and imageRouteMatcher matches
// the same patterns, so adding a route here updates both.
constexpr ImageRoute kImageRoutes[] = {
    {"/resize", operations::Resize},
    {"/fit", operations::Fit},
    {"/enlarge", operations::Enlarge},
    {"/extract", operations::Extract},
    {"/crop", operations::Crop},
    {"/smartcrop", operations::SmartCrop},
    {"/rotate", operations::Rotate},
    {"/autorotate", operations::AutoRotate},
    {"/flip", operations::Flip},
    {"/flop", operations::Flop},
    {"/thumbnail", operations::Thumbnail},
    {"/zoom", operations::Zoom},
    {"/convert", operations::Convert},
    {"/watermark", operations::Watermark},
    {"/watermarkimage", operations::WatermarkImage},
    {"/info", operations::Info},
    {"/blur", operations::GaussianBlur},
    {"/pipeline", operations::Pipeline},
};

class Mux {
 public:
  // Registering a pattern again replaces its earlier handler.
  void Handle(std::string pattern, Handler h) { routes_[std::move(pattern)] = std::move(h); }

  void Serve(Request& r, ResponseWriter& w) const {
    // CONNECT requests skip the clean-path redirect and go straight to lookup.
    if (r.method != "CONNECT") {
      const std::string clean = cleanRequestPath(r.path);
      if (clean != r.path) return redirectPermanent(r, w, clean);
    }
    auto it = routes_.find(r.path);
    // The fallback is the literal pattern "/", which exists only when the index route's pattern
    // under the prefix is exactly "/"; otherwise unmatched paths get the 404.
    if (it == routes_.end()) it = routes_.find("/");
    if (it == routes_.end()) return notFound(r, w);
    // Set before the handler runs, so middleware and controllers see which route matched.
    r.pattern = it->first;
    it->second(r, w);
  }

 private:
  std::unordered_map<std::string, Handler> routes_;
};

}  // namespace

// The default for any handler not supplied: a 501 naming the route in plain text.
Handler ServiceHandlers::notImplemented(std::string name) {
  return [name = std::move(name)](Request&, ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(501);
    w.Write(name + " is not implemented yet\n");
  };
}

// An empty path becomes "/". A missing leading slash is added before cleaning, and a trailing
// slash that the input had is put back unless the result is just "/".
std::string cleanRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted(path);
  if (rooted.front() != '/') rooted.insert(rooted.begin(), '/');
  std::string clean = operations::cleanPath(rooted);
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

// For example "/resize" gives "resize", while "/" or "/img/" gives "" and so "index". Each
// disabled name is compared exactly, with case.
bool endpointsAllow(const Endpoints& disabled, const Request& r) {
  const std::string_view path = r.path;
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty()) name = "index";
  for (const auto& d : disabled) {
    if (d == name) return false;
  }
  return true;
}

// The patterns are built once and owned by the returned function, so each request costs one hash
// lookup of its exact path, whatever its method.
std::function<bool(const Request&)> imageRouteMatcher(const ServerOptions& o) {
  std::unordered_set<std::string> patterns;
  for (const auto& route : kImageRoutes) patterns.insert(routePattern(o.PathPrefix, route.path));
  return [patterns = std::move(patterns)](const Request& r) { return patterns.count(r.path) > 0; };
}

Handler NewServerMux(const ServerOptions& o, ServiceHandlers handlers) {
  auto mux = std::make_shared<Mux>();
  const auto pattern = [&](std::string_view route) { return routePattern(o.PathPrefix, route); };
  mux->Handle(pattern("/"), Middleware(std::move(handlers.index), o));
  mux->Handle(pattern("/form"), Middleware(std::move(handlers.form), o));
  mux->Handle(pattern("/health"), Middleware(std::move(handlers.health), o));
  // Without this registration, "/metrics" falls through to the "/" route, if there is one.
  if (o.EnableMetrics && handlers.metrics) {
    mux->Handle(pattern("/metrics"), Middleware(std::move(handlers.metrics), o));
  }
  for (const auto& route : kImageRoutes) {
    // handlers.image is called once per operation, so each image route gets its own controller.
    mux->Handle(pattern(route.path), ImageMiddleware(handlers.image(route.operation), o));
  }
  // The table is handed over as const, so it is only read once serving starts.
  return [mux = std::shared_ptr<const Mux>(std::move(mux))](Request& r, ResponseWriter& w) {
    mux->Serve(r, w);
  };
}

}  // namespace tessarind::service
