/*
 * Builds the service's request router. NewServerMux registers the index, form, health, optional
 * metrics and every image operation under patterns joined to the path prefix, each wrapped in
 * middleware, and returns a handler over one shared read-only Mux. On each request, Serve sends a
 * 301 to the cleaned path when the path is not already clean (CONNECT excepted), then tries an
 * exact match, then the "/" route, and otherwise answers 404.
 */
#include "service/routes.h"

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "operations/operations.h"
#include "service/middleware.h"

namespace tessarind::service {
namespace {

// Lexical cleaning of a slash-separated path: repeated slashes become one,
// "." elements go, an element followed by ".." goes with it, and the result
// has no trailing slash (except the root). "" cleans to ".".
std::string lexicalClean(std::string_view p) {
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  while (!p.empty()) {
    const std::size_t slash = p.find('/');
    const std::string_view seg = p.substr(0, slash);
    // With no slash left, the rest is the final segment and the loop ends after it.
    p = slash == std::string_view::npos ? std::string_view{} : p.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    // A ".." cancels the previous real segment. In a rooted path, a leading ".." is dropped
    // because nothing lies above the root; a relative path keeps it. So "a/../../b" cleans to
    // "../b", but "/../b" cleans to "/b".
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

// A path as it may stand in a Location header: bytes outside the path
// characters percent-encoded.
std::string escapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : p) {
    const auto u = static_cast<unsigned char>(c);
    // Letters, digits, "/" and the listed punctuation pass through; any other byte becomes "%"
    // plus two uppercase hex digits. A space (0x20) becomes "%20".
    const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                      std::string_view("-._~/:@!$&'()*+,;=").find(c) != std::string_view::npos;
    if (keep) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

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

void redirectPermanent(Request& r, ResponseWriter& w, const std::string& clean) {
  std::string location = escapePath(clean);
  // The raw query is appended unchanged, so parameters survive the redirect.
  if (!r.rawQuery.empty()) location += "?" + r.rawQuery;
  w.Header().Set("Location", location);
  // Only GET and HEAD get an HTML link body; other methods get just Location and the status.
  const bool withBody = r.method == "GET" || r.method == "HEAD";
  if (withBody) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  // The location is HTML-escaped because escapePath keeps characters such as "&" and "'".
  if (withBody) w.Write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
}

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
  // Registering the same pattern again replaces the earlier handler.
  void Handle(std::string pattern, Handler h) { routes_[std::move(pattern)] = std::move(h); }

  void Serve(Request& r, ResponseWriter& w) const {
    if (r.method != "CONNECT") {
      const std::string clean = cleanPath(r.path);
      // cleanPath keeps a trailing slash, so "/resize/" is not redirected but finds no exact
      // match; "//resize" is redirected to "/resize".
      if (clean != r.path) return redirectPermanent(r, w, clean);
    }
    auto it = routes_.find(r.path);
    // NewServerMux registers "/" itself only with an empty prefix. With prefix "api" the index
    // lives at "/api", so unmatched paths get 404.
    if (it == routes_.end()) it = routes_.find("/");
    if (it == routes_.end()) return notFound(r, w);
    r.pattern = it->first;
    it->second(r, w);
  }

 private:
  std::unordered_map<std::string, Handler> routes_;
};

}  // namespace

Handler ServiceHandlers::notImplemented(std::string name) {
  return [name = std::move(name)](Request&, ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(501);
    w.Write(name + " is not implemented yet\n");
  };
}

// For example, prefix "api" and route "/resize" join to "api//resize", are rooted to
// "/api//resize", and clean to "/api/resize".
std::string routePattern(std::string_view prefix, std::string_view route) {
  std::string joined;
  if (prefix.empty()) {
    joined = std::string(route);
  } else if (route.empty()) {
    joined = std::string(prefix);
  } else {
    joined = std::string(prefix) + "/" + std::string(route);
  }
  if (joined.empty() || joined.front() != '/') joined.insert(joined.begin(), '/');
  return lexicalClean(joined);
}

std::string cleanPath(std::string_view path) {
  // An empty path cleans to "/", and "a/b/../" becomes "/a/"; the trailing slash is put back after
  // lexicalClean drops it.
  if (path.empty()) return "/";
  std::string rooted(path);
  if (rooted.front() != '/') rooted.insert(rooted.begin(), '/');
  std::string clean = lexicalClean(rooted);
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

bool endpointsAllow(const Endpoints& disabled, const Request& r) {
  const std::string_view path = r.path;
  const std::size_t slash = path.rfind('/');
  // The name checked is the last path segment: "/api/resize" gives "resize", while "/" or any path
  // ending in a slash gives "index".
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty()) name = "index";
  for (const auto& d : disabled) {
    if (d == name) return false;
  }
  return true;
}

Handler NewServerMux(const ServerOptions& o, ServiceHandlers handlers) {
  auto mux = std::make_shared<Mux>();
  const auto pattern = [&](std::string_view route) { return routePattern(o.PathPrefix, route); };
  mux->Handle(pattern("/"), Middleware(std::move(handlers.index), o));
  mux->Handle(pattern("/form"), Middleware(std::move(handlers.form), o));
  mux->Handle(pattern("/health"), Middleware(std::move(handlers.health), o));
  // The metrics route exists only when it is enabled and a handler was supplied.
  if (o.EnableMetrics && handlers.metrics) {
    mux->Handle(pattern("/metrics"), Middleware(std::move(handlers.metrics), o));
  }
  for (const auto& route : kImageRoutes) {
    mux->Handle(pattern(route.path), ImageMiddleware(o)(route.operation));
  }
  // The Mux is held as const, so copies of the returned handler share it and can only call the
  // read-only Serve.
  return [mux = std::shared_ptr<const Mux>(std::move(mux))](Request& r, ResponseWriter& w) { mux->Serve(r, w); };
}

}  // namespace tessarind::service
