/*
 * Tests routing: joining and cleaning of route patterns and request paths, dispatch by
 * NewServerMux under a path prefix, redirects for unclean paths, error replies with a placeholder
 * image, endpointsAllow, chain order and isGet. echoHandlers replaces the service handlers with
 * ones that echo their name and matched pattern but keeps the image routes from ownedImageRoutes,
 * so each reply shows which route answered. serve builds a request from path, query and method,
 * runs it through the mux and returns the writer.
 */
#include "service/application/routes.h"
#include "service/owned_image_routes.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/source.h"
#include "service/application/controllers.h"
#include "service/application/placeholder.h"

#include "service/application/middleware_chains.h"
#include "support/request.h"

namespace tessarind::service {
namespace {

Handler named(std::string name) {
  // The reply body, for example "form /form", names both the handler that ran and the pattern it
  // matched.
  return [name](Request& r, ResponseWriter& w) { w.Write(name + " " + r.pattern); };
}

ServiceHandlers echoHandlers(const ServerOptions& o) {
  ServiceHandlers h;
  h.image = ownedImageRoutes(o);
  h.index = named("index");
  h.form = named("form");
  h.health = named("health");
  h.metrics = named("metrics");
  return h;
}

ResponseWriter serve(const Handler& mux, std::string method, const std::string& path,
                     const std::string& query = "") {
  // The query is appended after '?' only when it is non-empty.
  Request r = testing::MakeRequest(query.empty() ? path : path + "?" + query);
  r.method = std::move(method);
  ResponseWriter w;
  mux(r, w);
  return w;
}

// The prefix and route are joined and then cleaned. A "/" route yields the prefix itself, a
// missing leading slash is added, and ".." above the root stays at the root, so "/.." + "/resize"
// gives "/resize".
TEST(RoutePatternTest, JoinsAndCleans) {
  struct Case {
    const char* prefix;
    const char* route;
    const char* want;
  };
  const Case cases[] = {
      {"/", "/", "/"},
      {"/", "/resize", "/resize"},
      {"/api/v1", "/", "/api/v1"},
      {"/api/v1/", "/form", "/api/v1/form"},
      {"", "/health", "/health"},
      {"//a/./b/../c", "/x", "/a/c/x"},
      {"api", "/x", "/api/x"},
      {"/..", "/resize", "/resize"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(routePattern(c.prefix, c.route), c.want) << c.prefix << " + " << c.route;
}

// An empty path becomes "/", a trailing slash survives cleaning, and names that merely start or
// end with dots are not treated as dot segments.
TEST(CleanPathTest, KeepsTrailingSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"/", "/"},
      {"", "/"},
      {"/resize/", "/resize/"},
      {"//resize", "/resize"},
      {"/a/../b", "/b"},
      {"/a/./", "/a/"},
      {"/..", "/"},
      {"/a//b/", "/a/b/"},
      {"/..a/b.", "/..a/b."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanRequestPath(in), want) << in;
}

// Without a prefix, any unmatched path, "/resize/" included, falls to the index handler with
// pattern "/". Metrics are off by default, and matching is case-sensitive.
TEST(ServerMuxTest, DefaultPrefix) {
  ServerOptions o;
  const Handler mux = NewServerMux(o, echoHandlers(o));
  const std::pair<const char*, const char*> cases[] = {
      {"/", "index /"},
      {"/anything/else", "index /"},
      {"/resize/", "index /"},
      {"/form", "form /form"},
      {"/health", "health /health"},
      {"/metrics", "index /"},  // metrics off
      {"/Health", "index /"},   // exact, case-sensitive
  };
  for (const auto& [path, want] : cases) {
    const ResponseWriter w = serve(mux, "GET", path);
    EXPECT_EQ(w.status(), 200) << path;
    EXPECT_EQ(w.body(), want) << path;
  }
}

// Without a source that serves the request (remote sources are on, but no
// GET source is loaded here), every image route reaches the image controller
// and is refused by it.
TEST(ServerMuxTest, ImageRoutesReachTheImageController) {
  ServerOptions o;
  o.EnableURLSource = true;
  const Handler mux = NewServerMux(o, echoHandlers(o));
  for (const char* route :
       {"/resize", "/fit", "/enlarge", "/extract", "/crop", "/smartcrop", "/rotate", "/autorotate",
        "/flip", "/flop", "/thumbnail", "/zoom", "/convert", "/watermark", "/watermarkimage",
        "/info", "/blur", "/pipeline"}) {
    const ResponseWriter w = serve(mux, "GET", route);
    // Each route answers 400 with the same JSON body, which comes from the image controller.
    EXPECT_EQ(w.status(), 400) << route;
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body(),
              "{\"message\":\"Cannot process the image due to missing or invalid "
              "params\",\"status\":400}");
  }
}

// Refusals of a route go through the error reply: with a placeholder, the
// image rendered at the asked size with the error in the "Error" header.
TEST(ServerMuxTest, ErrorsOfARouteUseThePlaceholder) {
  ServerOptions o;
  o.EnableURLSource = true;
  o.EnablePlaceholder = true;
  o.PlaceholderImage = defaultPlaceholder;
  const Handler mux = NewServerMux(o, echoHandlers(o));
  ResponseWriter w = serve(mux, "GET", "/resize", "width=200&height=100");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.Header().Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(
      w.Header().Get("Error"),
      "{\"message\":\"Cannot process the image due to missing or invalid params\",\"status\":400}");
  // Decoding the body as an image confirms that the placeholder was rendered at 200×100.
  auto size = imaging::NewSource(std::string(w.body()));
  ASSERT_TRUE(size);
  EXPECT_EQ(size->Size(), (imaging::Size{200, 100}));

  // PlaceholderStatus replaces the refusal's status, and type=webp selects the placeholder's
  // format.
  o.PlaceholderStatus = 200;
  w = serve(NewServerMux(o, echoHandlers(o)), "GET", "/crop", "type=webp");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "image/webp");

  // A width that is not a number is answered in JSON with no Error header, even with the
  // placeholder on.
  w = serve(NewServerMux(o, echoHandlers(o)), "GET", "/crop", "width=abc");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
  EXPECT_FALSE(w.Header().Has("Error"));

  // The index route's 404 stays JSON.
  ServiceHandlers real;
  real.index = indexController(o);
  real.image = ownedImageRoutes(o);
  w = serve(NewServerMux(o, real), "GET", "/nothing/here");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
}

// With a prefix, only paths under it are routed, and the index matches "/api/v1" exactly. The
// trailing-slash form and unknown paths get the plain 404 with no Server header.
TEST(ServerMuxTest, PathPrefixLeavesOtherPathsToThePlain404) {
  ServerOptions o;
  o.EnableURLSource = true;
  o.PathPrefix = "/api/v1/";
  const Handler mux = NewServerMux(o, echoHandlers(o));
  EXPECT_EQ(serve(mux, "GET", "/api/v1").body(), "index /api/v1");
  EXPECT_EQ(serve(mux, "GET", "/api/v1/health").body(), "health /api/v1/health");
  EXPECT_EQ(serve(mux, "GET", "/api/v1/resize").status(), 400);  // the image controller's refusal
  for (const char* path : {"/resize", "/api/v1/", "/api/v1/unknown", "/"}) {
    const ResponseWriter w = serve(mux, "GET", path);
    EXPECT_EQ(w.status(), 404) << path;
    EXPECT_EQ(w.body(), "404 page not found\n");
    EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(w.Header().Has("Server"));
  }
}

// The metrics route needs both EnableMetrics and a handler. NewServerMux(o) without handlers
// answers 501 from its default handler.
TEST(ServerMuxTest, MetricsRouteOnlyWhenEnabledAndPresent) {
  ServerOptions o;
  o.EnableMetrics = true;
  EXPECT_EQ(serve(NewServerMux(o, echoHandlers(o)), "GET", "/metrics").body(), "metrics /metrics");
  EXPECT_EQ(serve(NewServerMux(o), "GET", "/metrics").status(),
            501);  // index default: no handler yet
}

// An unclean path gets a 301 to the cleaned path with the query kept. A GET body mentions "Moved
// Permanently", while a POST gets an empty body.
TEST(ServerMuxTest, UncleanPathsRedirectToTheCleanOne) {
  ServerOptions o;
  const Handler mux = NewServerMux(o, echoHandlers(o));
  struct Case {
    const char* path;
    const char* query;
    const char* location;
  };
  const Case cases[] = {
      {"//resize", "", "/resize"},
      {"/a/../b", "w=1&h=2", "/b?w=1&h=2"},
      {"/./form/", "", "/form/"},
      {"/x/../a b", "", "/a%20b"},  // the decoded path is cleaned, the Location re-encoded
  };
  for (const auto& c : cases) {
    const ResponseWriter get = serve(mux, "GET", c.path, c.query);
    EXPECT_EQ(get.status(), 301) << c.path;
    EXPECT_EQ(get.Header().Get("Location"), c.location);
    EXPECT_NE(get.body().find("Moved Permanently"), std::string::npos);
    const ResponseWriter post = serve(mux, "POST", c.path, c.query);
    EXPECT_EQ(post.status(), 301);
    EXPECT_EQ(post.body(), "");
  }
}

// Without handlers given, each service route answers 501 as plain text.
TEST(ServerMuxTest, DefaultServiceHandlersAnswer501) {
  const Handler mux = NewServerMux(ServerOptions{});
  for (const char* path : {"/", "/form", "/health"}) {
    const ResponseWriter w = serve(mux, "GET", path);
    EXPECT_EQ(w.status(), 501) << path;
    EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
  }
}

// Only the last path piece is compared, case-sensitively, with the disabled names. An empty last
// piece, as in "/" or "/resize/", counts as "index", which is why "/resize/" is blocked by "index"
// but not by "resize".
TEST(EndpointsAllowTest, NameIsTheLastPathPiece) {
  struct Case {
    const char* path;
    Endpoints disabled;
    bool want;
  };
  const Case cases[] = {
      {"/resize", {"resize"}, false}, {"/api/v1/resize", {"resize"}, false},
      {"/", {"index"}, false},        {"/resize/", {"index"}, false},
      {"/resize/", {"resize"}, true}, {"/foo/crop", {"crop"}, false},
      {"/api/v1", {"index"}, true},   {"/api/v1", {"v1"}, false},
      {"/Resize", {"resize"}, true},  {"/health", {"crop", "health"}, false},
      {"/health", {}, true},
  };
  for (const auto& c : cases) {
    Request r;
    r.path = c.path;
    EXPECT_EQ(endpointsAllow(c.disabled, r), c.want) << c.path;
  }
}

TEST(ChainTest, FirstEntryRunsOutermostAndAbsentEntriesAreSkipped) {
  std::vector<std::string> trace;
  const auto tag = [&trace](std::string name) -> MiddlewareFunction {
    return [&trace, name](Handler next) -> Handler {
      return [&trace, name, next](Request& r, ResponseWriter& w) {
        trace.push_back(name);
        next(r, w);
      };
    };
  };
  // The empty MiddlewareFunction entries are skipped, and "a" wraps "b", which wraps the handler.
  const Handler h = chain([&](Request&, ResponseWriter&) { trace.push_back("handler"); },
                          {tag("a"), MiddlewareFunction{}, tag("b"), MiddlewareFunction{}});
  Request r;
  ResponseWriter w;
  h(r, w);
  EXPECT_EQ(trace, (std::vector<std::string>{"a", "b", "handler"}));
  // With default options, the common middleware list has six entries.
  EXPECT_EQ(common(ServerOptions{}).size(), 6u);
}

// Only the exact upper-case names GET and HEAD are accepted.
TEST(IsGetTest, ExactMethodNames) {
  const std::pair<const char*, bool> cases[] = {{"GET", true},   {"HEAD", true},  {"get", false},
                                                {"POST", false}, {"Head", false}, {"", false}};
  for (const auto& [method, want] : cases) {
    Request r;
    r.method = method;
    EXPECT_EQ(isGet(r), want) << method;
  }
}

}  // namespace
}  // namespace tessarind::service
