#include "service/application/middleware_chains.h"
#include "service/middleware/cache_headers.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "imaging/source.h"
#include "operations/error.h"
#include "operations/http_date.h"
#include "service/application/controllers.h"
#include "service/application/placeholder.h"
#include "service/image_route_fixture.h"
#include "service/middleware/cors.h"
#include "service/middleware/url_signature.h"
#include "support/fixtures.h"
#include "support/http_client.h"

namespace tessarind::service {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kAPIKey = "s3cret";
constexpr std::string_view kOrigin = "Origin: https://app.example\r\n";

// What a client sends as "sign" for a signed text: HMAC-SHA256 with the
// shared key, URL-safe base64 without padding.
std::string Sign(std::string_view text, std::string_view key = kKey) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &size);
  unsigned char b64[128];
  const int n = EVP_EncodeBlock(b64, mac, static_cast<int>(size));
  std::string out(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// `path?query&sign=...` signed over `path` and `query` as written, which must
// therefore already be canonical (sorted, form-encoded).
std::string Signed(const std::string& path, const std::string& query) {
  return path + "?" + query + (query.empty() ? "" : "&") + "sign=" + Sign(path + query);
}

std::string Request(const std::string& method, const std::string& target,
                    const std::string& headers, const std::string& body = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + headers +
         (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") + "\r\n" +
         body;
}

class MiddlewareTest : public ImageRouteTest {
 protected:
  // The route table with the real index and health handlers.
  void StartService(const ServerOptions& o) {
    ServiceHandlers handlers;
    handlers.index = indexController(o);
    handlers.form = formController(o);
    handlers.health = healthController(kProcessors);
    Start(o, 0, std::move(handlers));
  }
};

// Every check on, each row refused (or answered) by the step it names, with
// exactly the headers of the steps before it.
TEST_F(MiddlewareTest, ChainOrderAndFailureTable) {
  ServerOptions o;
  o.CORS = true;
  o.EnableURLSignature = true;
  o.URLSignatureKey = std::string(kKey);
  o.APIKey = std::string(kAPIKey);
  o.HTTPCacheTTL = 3600;
  o.Endpoints = {"rotate"};
  StartService(o);
  const std::string jpeg = Jpeg();
  const std::string key = "key=" + std::string(kAPIKey);
  struct Row {
    std::string what, method, target, headers;
    int status;
    const operations::Error* error;  // the JSON body; none for the others
    bool server, allowOrigin, cache;
  };
  const Row rows[] = {
      {"preflight", "OPTIONS", "/resize", "Access-Control-Request-Method: POST\r\n", 204, nullptr,
       false, true, false},
      {"preflight of a service route", "OPTIONS", "/health",
       "Access-Control-Request-Method: GET\r\n", 204, nullptr, false, true, false},
      {"sign does not decode", "POST", "/resize?" + key + "&sign=abc=", "", 400,
       &operations::ErrSignatureInvalid(), false, true, false},
      {"no sign", "POST", "/resize?" + key, "", 403, &operations::ErrSignatureMismatch(), false,
       true, false},
      {"GET without a GET source", "GET", Signed("/resize", key), "", 405,
       &operations::ErrGetWithoutURLSource(), false, true, false},
      {"PUT", "PUT", Signed("/resize", key), "", 405, &operations::ErrMethodRejected(), false,
       false, false},
      {"OPTIONS without a requested method", "OPTIONS", Signed("/resize", key), "", 405,
       &operations::ErrMethodRejected(), false, false, false},
      {"OPTIONS without a requested method, unsigned", "OPTIONS", "/resize", "", 403,
       &operations::ErrSignatureMismatch(), false, false, false},
      {"lower-case post", "post", Signed("/resize", key), "", 405, &operations::ErrMethodRejected(),
       false, false, false},
      {"no API key", "POST", Signed("/resize", "width=8"), "", 401,
       &operations::ErrAPIKeyRejected(), true, true, false},
      {"disabled endpoint", "POST", Signed("/rotate", key + "&rotate=90"), "", 501,
       &operations::ErrEndpointDisabled(), true, true, false},
      {"every check passed", "POST", Signed("/resize", key + "&width=8"), "", 200, nullptr, true,
       true, false},
      {"service routes need no signature", "GET", "/health?" + key, "", 200, nullptr, true, true,
       false},
      {"API key on a service route", "GET", "/health", "", 401, &operations::ErrAPIKeyRejected(),
       true, true, false},
      {"the index's 404 gets the cache headers", "GET", "/nothing?" + key, "", 404, nullptr, true,
       true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const bool post = row.method == "POST";
    const Response res =
        Send(Request(row.method, row.target, std::string(kOrigin) + row.headers, post ? jpeg : ""));
    EXPECT_EQ(res.status, row.status) << res.body;
    EXPECT_EQ(res.body.empty(), row.status == 204);
    if (row.error) {
      EXPECT_EQ(res.body, row.error->JSON());
    }
    EXPECT_EQ(res.has("server"), row.server);
    EXPECT_EQ(res.header("access-control-allow-origin"), row.allowOrigin ? "*" : "");
    EXPECT_NE(res.header("vary").find("Origin"), std::string::npos) << res.header("vary");
    EXPECT_EQ(res.has("cache-control"), row.cache);
    EXPECT_EQ(res.has("expires"), row.cache);
  }
}

TEST_F(MiddlewareTest, ServerHeaderNamesTheVersions) {
  StartService({});
  EXPECT_EQ(Get("/health").header("server"), "tessarind dev (libvips 8.18.7)");
}

// The signature covers the path and the query as parsed, whatever order the
// names come in, but not the order of one name's values.
TEST_F(MiddlewareTest, SignatureTable) {
  ServerOptions o;
  o.EnableURLSignature = true;
  o.URLSignatureKey = std::string(kKey);
  o.PathPrefix = "/img";
  StartService(o);
  const std::string jpeg = Jpeg();
  struct Case {
    std::string what, path, query, signedText;
    int status;
  };
  const Case cases[] = {
      {"canonical", "/img/resize", "height=6&width=8", "/img/resizeheight=6&width=8", 200},
      {"names in any order", "/img/resize", "width=8&height=6", "/img/resizeheight=6&width=8", 200},
      {"repeated values keep their order", "/img/resize", "a=2&a=1&width=8",
       "/img/resizea=1&a=2&width=8", 403},
      {"repeated values in order", "/img/resize", "a=1&width=8&a=2", "/img/resizea=1&a=2&width=8",
       200},
      {"a name without =", "/img/resize", "flip&width=8", "/img/resizeflip=&width=8", 200},
      {"sign alone: the path", "/img/flip", "", "/img/flip", 200},
      {"the prefix is signed", "/img/resize", "width=8", "/resizewidth=8", 403},
      {"values form-encoded", "/img/resize", "text=a%20b%2b~&width=8",
       "/img/resizetext=a+b%2B~&width=8", 200},
      {"plus is a space", "/img/resize", "text=a+b&width=8", "/img/resizetext=a+b&width=8", 200},
      {"parts with ; and bad escapes dropped", "/img/resize", "x=1;y=2&%zz=1&width=8&b=%G0",
       "/img/resizewidth=8", 200},
      {"empty parts skipped", "/img/resize", "&&width=8&", "/img/resizewidth=8", 200},
      {"the key parameter is signed", "/img/resize", "key=k&width=8", "/img/resizewidth=8", 403},
      {"the decoded path is signed", "/img/%72esize", "width=8", "/img/resizewidth=8", 200},
      {"signed with another key", "/img/resize", "width=8", "", 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sign = c.signedText.empty()
                                 ? Sign("/img/resizewidth=8", "another key of 32 characters....")
                                 : Sign(c.signedText);
    const std::string target =
        c.path + "?" + c.query + (c.query.empty() ? "" : "&") + "sign=" + sign;
    const Response res = Post(target, jpeg);
    EXPECT_EQ(res.status, c.status) << res.body;
  }
}

// What "sign" may hold: the answer is 400 when it does not decode, 403 when
// it decodes to anything but the signature.
TEST_F(MiddlewareTest, BadSignatures) {
  ServerOptions o;
  o.EnableURLSignature = true;
  o.URLSignatureKey = std::string(kKey);
  StartService(o);
  const std::string jpeg = Jpeg();
  const std::string good = Sign("/resizewidth=8");
  struct Case {
    std::string what, sign;  // the query's "sign" parts as sent
    int status;
  };
  const Case cases[] = {
      {"good", "sign=" + good, 200},
      {"CR and LF are skipped", "sign=" + good.substr(0, 10) + "%0D%0A" + good.substr(10) + "%0A",
       200},
      {"padding", "sign=" + good + "=", 400},
      {"plus (a space)", "sign=" + good.substr(0, 42) + "+", 400},
      {"slash", "sign=" + good.substr(0, 42) + "/", 400},
      {"standard alphabet", "sign=" + good.substr(0, 42) + "%2B", 400},
      {"one byte over", "sign=" + good + "A", 403},
      {"one character over", "sign=" + good + "AA", 400},
      {"one character short", "sign=" + good.substr(0, 42), 403},
      {"invalid UTF-8", "sign=%FF%FE", 400},
      {"10,000 characters", "sign=" + std::string(10000, 'A'), 403},
      {"missing", "", 403},
      {"empty", "sign=", 403},
      {"sign alone, no =", "sign", 403},
      {"repeated: the first counts", "sign=" + good + "&sign=abc=", 200},
      {"repeated: a bad first", "sign=abc=&sign=" + good, 400},
      {"repeated: a wrong first", "sign=AAAA&sign=" + good, 403},
      {"undecodable sign dropped", "sign=%zz&sign=" + good, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Response res =
        Post("/resize?width=8" + std::string(c.sign.empty() ? "" : "&") + c.sign, jpeg);
    EXPECT_EQ(res.status, c.status) << res.body;
  }
  // 10,000 parameters: the query yields none, so no "sign" either.
  std::string many = "/resize?width=8&sign=" + good;
  for (int i = 0; i < 10000; ++i) many += "&p=" + std::to_string(i);
  EXPECT_EQ(Post(many, jpeg).status, 403);
}

TEST(URLSignatureTest, DecodeSignature) {
  EXPECT_EQ(decodeSignature(""), "");
  EXPECT_EQ(decodeSignature("-_-_"), "\xfb\xff\xbf");
  EXPECT_EQ(decodeSignature("QQ"), "A");
  EXPECT_EQ(decodeSignature("QR"), "A");  // the unused low bits are not checked
  EXPECT_EQ(decodeSignature("QUI"), "AB");
  EXPECT_EQ(decodeSignature("Q\r\nUI\n"), "AB");
  for (const char* bad : {"Q", "QUIDQ", "QQ==", "Q+", "Q/", "Q Q", "QQ\t"})
    EXPECT_FALSE(decodeSignature(bad)) << bad;
}

TEST_F(MiddlewareTest, APIKey) {
  ServerOptions o;
  o.APIKey = std::string(kAPIKey);
  StartService(o);
  struct Case {
    std::string what, query, headers;
    int status;
  };
  const Case cases[] = {
      {"header", "", "API-Key: s3cret\r\n", 200},
      {"header in any case", "", "api-key: s3cret\r\n", 200},
      {"parameter", "?key=s3cret", "", 200},
      {"empty header falls back", "?key=s3cret", "API-Key: \r\n", 200},
      {"wrong header beats the right parameter", "?key=s3cret", "API-Key: wrong!\r\n", 401},
      {"repeated header: the first counts", "", "API-Key: s3cret\r\nAPI-Key: wrong\r\n", 200},
      {"repeated header: a wrong first", "", "API-Key: wrong\r\nAPI-Key: s3cret\r\n", 401},
      {"repeated parameter: the first counts", "?key=s3cret&key=x", "", 200},
      {"a longer key", "?key=s3cret2", "", 401},
      {"a prefix", "?key=s3cre", "", 401},
      {"none", "", "", 401},
      {"encoded", "?key=s3%63ret", "", 200},
      {"in a ; part", "?key=s3cret;x", "", 401},
      {"undecodable", "?key=s3cret%", "", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Response res = Get("/health" + c.query, c.headers);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 401) {
      EXPECT_EQ(res.body, operations::ErrAPIKeyRejected().JSON());
    }
  }
  // A header of 1 MiB is refused by the server before any handler runs.
  EXPECT_EQ(Get("/health", "API-Key: " + std::string(1 << 20, 'k') + "\r\n").status, 431);
}

// The chain runs on the request head: a refused upload is answered while
// its body is still on the way, none of it is read and no room is granted
// for it, and a client that asked to continue is never told to. So uploads
// without the key cannot hold the body budget against those with it.
TEST_F(MiddlewareTest, RefusalsComeBeforeAnyBodyIsRead) {
  ServerOptions o;
  o.APIKey = std::string(kAPIKey);
  o.MaxAllowedSize = 20000000;
  StartService(o);
  const std::string upload = "POST /resize?width=10 HTTP/1.1\r\nHost: t\r\n";
  std::vector<Conn> refused;
  for (int i = 0; i < 7; ++i) {
    SCOPED_TRACE(i);
    refused.push_back(server_->Connect());
    ASSERT_TRUE(refused.back().Send(upload + "Content-Length: 19900000\r\n\r\n" +
                                    std::string(256 << 10, 'x')));
    const Response res = refused.back().Read();
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, operations::ErrAPIKeyRejected().JSON());
  }
  EXPECT_EQ(server_->server().bodyMemory().granted, 0u);

  Conn waiting = server_->Connect();
  ASSERT_TRUE(waiting.Send(upload + "Expect: 100-continue\r\nContent-Length: 5000\r\n\r\n"));
  EXPECT_EQ(waiting.Read().status, 401);  // the first line is the refusal, not "100 Continue"
  EXPECT_TRUE(waiting.ClosedWithin(60s));

  // The body of an admitted request is read, and a continue is sent first.
  const std::string jpeg = Jpeg();
  Conn keyed = server_->Connect();
  ASSERT_TRUE(keyed.Send(upload + "API-Key: s3cret\r\nExpect: 100-continue\r\nContent-Length: " +
                         std::to_string(jpeg.size()) + "\r\n\r\n"));
  EXPECT_EQ(keyed.Read(/*head=*/true).status, 100);
  ASSERT_TRUE(keyed.Send(jpeg));
  EXPECT_EQ(keyed.Read().status, 200);
  EXPECT_EQ(Post("/resize?width=10", jpeg, "API-Key: s3cret\r\n").status, 200);
}

// Preflights are answered by the CORS handler alone; Allow headers only for
// what may be allowed.
TEST_F(MiddlewareTest, CORS) {
  ServerOptions o;
  o.CORS = true;
  StartService(o);
  struct Case {
    std::string what, headers;
    std::string allowMethods, allowHeaders;  // "" for absent
  };
  const Case preflights[] = {
      {"POST", "Access-Control-Request-Method: POST\r\n", "POST", ""},
      {"with headers",
       "Access-Control-Request-Method: GET\r\nAccess-Control-Request-Headers: X-Foo, "
       "Content-Type\r\n",
       "GET", "x-foo, content-type"},
      {"a method not allowed", "Access-Control-Request-Method: PUT\r\n", "", ""},
      {"a lower-case method", "Access-Control-Request-Method: post\r\n", "", ""},
      {"headers that are no names",
       "Access-Control-Request-Method: GET\r\nAccess-Control-Request-Headers: a b\r\n", "", ""},
  };
  for (const Case& c : preflights) {
    SCOPED_TRACE(c.what);
    const Response res = Send(Request("OPTIONS", "/resize", std::string(kOrigin) + c.headers));
    EXPECT_EQ(res.status, 204);
    EXPECT_EQ(res.body, "");
    EXPECT_FALSE(res.has("server"));
    EXPECT_EQ(res.header("vary"),
              "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    EXPECT_EQ(res.header("access-control-allow-methods"), c.allowMethods);
    EXPECT_EQ(res.header("access-control-allow-headers"), c.allowHeaders);
    EXPECT_EQ(res.header("access-control-allow-origin"), c.allowMethods.empty() ? "" : "*");
    EXPECT_FALSE(res.has("access-control-allow-credentials"));
    EXPECT_FALSE(res.has("access-control-max-age"));
  }
  // A preflight without an Origin gets no Allow headers.
  const Response bare =
      Send(Request("OPTIONS", "/resize", "Access-Control-Request-Method: POST\r\n"));
  EXPECT_EQ(bare.status, 204);
  EXPECT_FALSE(bare.has("access-control-allow-origin"));

  // Other requests: any origin is answered with "*"; the image's own Vary
  // keeps Origin.
  const std::string jpeg = Jpeg();
  for (const std::string origin :
       {"https://app.example", "null", "not an origin at all", "\xff\xfe", "*"}) {
    SCOPED_TRACE(origin);
    const Response res =
        Post("/resize?width=8&type=auto", jpeg, "Origin: " + origin + "\r\nAccept: image/webp\r\n");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("access-control-allow-origin"), "*");
    EXPECT_EQ(res.header("access-control-expose-headers"), "Image-Width, Image-Height, Error");
    EXPECT_EQ(res.header("vary"), "Origin, Accept");
  }
  const Response noOrigin = Post("/resize?width=8", jpeg);
  EXPECT_FALSE(noOrigin.has("access-control-allow-origin"));
  EXPECT_EQ(noOrigin.header("vary"), "Origin");
  // A failed negotiated reply keeps both too.
  const Response failed = Post("/resize?type=auto&width=abc", jpeg, std::string(kOrigin));
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.header("vary"), "Origin");
}

// The "Expires" of a reply: `ttl` seconds after it was sent, give or take.
// The reply was made between `sent` and now (however long a busy machine
// took), its Expires `ttl` seconds after that.
void ExpectExpires(const Response& res, std::int64_t ttl, system_clock::time_point sent) {
  bool near = false;
  const auto until = system_clock::now() + std::chrono::seconds(ttl + 1);
  for (auto t = sent + std::chrono::seconds(ttl - 1); t <= until && !near; t += 1s)
    near = res.header("expires") == operations::httpDate(t);
  EXPECT_TRUE(near) << res.header("expires");
}

TEST_F(MiddlewareTest, CacheHeaders) {
  for (const std::int64_t ttl : {0, 3600}) {
    SCOPED_TRACE(ttl);
    ServerOptions o;
    o.HTTPCacheTTL = ttl;
    o.EnableURLSource = true;
    StartService(o);
    const std::string control = ttl == 0 ? "private, no-cache, no-store, must-revalidate"
                                         : "public, s-maxage=3600, max-age=3600, no-transform";
    testImages()["cached"] = {Jpeg(), system_clock::now() - 1h};
    const auto sent = system_clock::now();
    // The image, an error reply and a 304 all carry them.
    const Response image = Get("/resize?width=8&" + TestImageParam("cached"));
    EXPECT_EQ(image.status, 200);
    EXPECT_EQ(image.header("cache-control"), control);
    ExpectExpires(image, ttl, sent);
    const Response error = Get("/resize?width=abc&" + TestImageParam("cached"));
    EXPECT_EQ(error.status, 400);
    EXPECT_EQ(error.header("cache-control"), control);
    ExpectExpires(error, ttl, sent);
    const Response revalidated = Get("/resize?width=8&" + TestImageParam("cached"),
                                     "If-None-Match: " + image.header("etag") + "\r\n");
    EXPECT_EQ(revalidated.status, 304);
    EXPECT_EQ(revalidated.header("cache-control"), control);
    ExpectExpires(revalidated, ttl, sent);
    // Never for POST, nor for the public paths.
    EXPECT_FALSE(Post("/resize?width=8", Jpeg()).has("cache-control"));
    for (const char* path : {"/health", "/", "/form"})
      EXPECT_FALSE(Get(path).has("cache-control")) << path;
  }
}

// Under a prefix the public paths follow it; the bare ones are no longer
// routes at all.
TEST(CacheHeadersTest, PublicPathsFollowThePrefix) {
  EXPECT_TRUE(isPublicPath("/"));
  EXPECT_TRUE(isPublicPath("/metrics"));
  EXPECT_FALSE(isPublicPath("/resize"));
  EXPECT_FALSE(isPublicPath("/health/"));
  for (const char* path : {"/img", "/img/health", "/img/form", "/img/metrics"})
    EXPECT_TRUE(isPublicPath(path, "/img/"));
  for (const char* path : {"/", "/health", "/img/resize", "/img/"})
    EXPECT_FALSE(isPublicPath(path, "/img")) << path;
  EXPECT_EQ(getCacheControl(1), "public, s-maxage=1, max-age=1, no-transform");
}

TEST_F(MiddlewareTest, CacheHeadersUnderAPrefix) {
  ServerOptions o;
  o.HTTPCacheTTL = 60;
  o.PathPrefix = "/img";
  o.EnableURLSource = true;
  StartService(o);
  EXPECT_FALSE(Get("/img/health").has("cache-control"));
  EXPECT_FALSE(Get("/img").has("cache-control"));
  EXPECT_TRUE(Get("/img/resize?width=8").has("cache-control"));
}

// Refusals go through the error reply: with a placeholder, the image at the
// asked size with the error in "Error".
TEST_F(MiddlewareTest, RefusalsUseThePlaceholder) {
  ServerOptions o;
  o.EnablePlaceholder = true;
  o.PlaceholderImage = defaultPlaceholder;
  o.EnableURLSignature = true;
  o.URLSignatureKey = std::string(kKey);
  o.APIKey = std::string(kAPIKey);
  StartService(o);
  const std::string jpeg = Jpeg();
  const std::pair<std::string, const operations::Error*> cases[] = {
      {"/resize?width=20&height=10", &operations::ErrSignatureMismatch()},
      {"/resize?width=20&height=10&sign=x=", &operations::ErrSignatureInvalid()},
      {Signed("/resize", "height=10&width=20"), &operations::ErrAPIKeyRejected()},
  };
  for (const auto& [target, error] : cases) {
    SCOPED_TRACE(target);
    const Response res = Post(target, jpeg);
    EXPECT_EQ(res.status, error->HTTPCode());
    EXPECT_EQ(res.header("content-type"), "image/jpeg");
    EXPECT_EQ(res.header("error"), error->JSON());
    auto image = imaging::NewSource(std::string(res.body));
    ASSERT_TRUE(image);
    EXPECT_EQ(image->Size(), (imaging::Size{20, 10}));
  }
}

TEST_F(MiddlewareTest, DisabledEndpoints) {
  ServerOptions o;
  o.Endpoints = {"health", "index"};
  StartService(o);
  for (const char* path : {"/health", "/", "/nothing/"}) {
    const Response res = Get(path);
    EXPECT_EQ(res.status, 501) << path;
    EXPECT_EQ(res.body, operations::ErrEndpointDisabled().JSON());
  }
  EXPECT_EQ(Get("/form").status, 200);
}

// The rate limiter sits after the key check and before the disabled-endpoint
// check: a wrong key uses no token, a disabled endpoint uses one, and a 429
// keeps the headers of the steps before it. The bucket holds one token and
// refills one a second, so the second admitted request is refused unless a
// whole second passed between them.
TEST_F(MiddlewareTest, RateLimiterBetweenTheKeyAndTheEndpointChecks) {
  ServerOptions o;
  o.APIKey = std::string(kAPIKey);
  o.Endpoints = {"form"};
  o.HTTPCacheTTL = 3600;
  o.Concurrency = 1;
  o.Burst = 0;
  StartService(o);
  const std::string key = "API-Key: " + std::string(kAPIKey) + "\r\n";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Get("/form", "API-Key: wrong\r\n").status, 401);
  const auto first = std::chrono::steady_clock::now();
  const Response disabled = Get("/form", key);
  EXPECT_EQ(disabled.status, 501);  // the token the wrong keys left
  EXPECT_EQ(disabled.header("x-ratelimit-limit"), "1");
  const Response refused = Get("/form", key);
  if (std::chrono::steady_clock::now() - first < 900ms) {
    EXPECT_EQ(refused.status, 429);
  }
  // A page no route serves gets the cache headers, and so does its 429.
  Get("/nothing", key);
  const auto again = std::chrono::steady_clock::now();
  const Response limited = Get("/nothing", key);
  if (std::chrono::steady_clock::now() - again < 900ms) {
    EXPECT_EQ(limited.status, 429);
    EXPECT_EQ(limited.body, "limit exceeded\n");
    EXPECT_EQ(limited.header("cache-control"), "public, s-maxage=3600, max-age=3600, no-transform");
    EXPECT_TRUE(limited.has("expires"));
    EXPECT_TRUE(limited.header("server").starts_with("tessarind "));
    EXPECT_EQ(limited.header("x-ratelimit-remaining"), "0");
  }
}

// A URL signed by the example client in Python is accepted by the service.
TEST(SigningClientTest, PythonClientGetsTheImage) {
  const std::string key(kKey);
  FILE* pipe = popen(("python3 " TESSARIND_SOURCE_DIR "/examples/sign_url.py " + key +
                      " '/resize?width=20&text=a%20b&type=png&a=2&a=1'")
                         .c_str(),
                     "r");
  ASSERT_NE(pipe, nullptr);
  std::string target;
  char chunk[512];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) target.append(chunk, n);
  ASSERT_EQ(pclose(pipe), 0);
  while (!target.empty() && target.back() == '\n') target.pop_back();
  ASSERT_NE(target.find("sign="), std::string::npos) << target;

  const std::string socket = "/tmp/tessarind-sign-" + std::to_string(getpid()) + ".sock";
  const pid_t pid = fork();
  if (pid == 0) {
    execl(TESSARIND_PROGRAM, TESSARIND_PROGRAM, "-unix-socket", socket.c_str(),
          "-enable-url-signature", "-url-signature-key", key.c_str(), "-cpus", "2",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  int fd = -1;
  for (int i = 0; i < 3000 && fd < 0; ++i) {  // up to a minute
    fd = testhttp::Conn::UnixFd(socket);
    if (fd < 0) std::this_thread::sleep_for(20ms);
  }
  if (fd >= 0) {
    testhttp::Conn c(fd);
    const std::string jpeg = Jpeg();
    ASSERT_TRUE(c.Send(Request("POST", target, "", jpeg)));
    const Response signedRes = c.Read();
    EXPECT_EQ(signedRes.status, 200) << target << " " << signedRes.body;
    EXPECT_EQ(signedRes.header("content-type"), "image/png");
    const std::string unsignedTarget = target.substr(0, target.find("&sign="));
    ASSERT_TRUE(c.Send(Request("POST", unsignedTarget, "", jpeg)));
    EXPECT_EQ(c.Read().status, 403);
  }
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  unlink(socket.c_str());
  ASSERT_GE(fd, 0) << "the service did not start";
}

}  // namespace
}  // namespace tessarind::service
