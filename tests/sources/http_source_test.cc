/*
 * Exercises HTTPImageSource and FetchRemoteImage against a local TestOrigin, whose callback
 * answers each request and which records every request head it receives. Most tests build a
 * SourceConfig with enabled(), wrap a target URL with requestFor(), then call GetImage,
 * newHTTPRequest or startFetchImage. Results are compared as an Outcome (message plus status), and
 * what reached the origin is read from the recorded heads. Heads accumulate over a test's cases,
 * so a case snapshots the count first and judges only the heads added after it. The started-fetch
 * tests synchronise with the origin through promises and an Events channel.
 */
#include "sources/http_source.h"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "operations/http_date.h"
#include "operations/query.h"
#include "operations/version.h"
#include "sources/image_sources.h"
#include "sources/remote_url.h"
#include "support/test_origin.h"

namespace tessarind::sources {
namespace {

using operations::Error;
using operations::FormEncode;
using operations::NewError;
using operations::parseHTTPDate;
using operations::Version;
using testing::Events;
using testing::HoldUntilClosed;
using testing::TargetOf;
using testing::TestOrigin;

// Requiring CRLF on both sides matches a whole header line only. So "X-Empty:" matches an
// empty-valued header but not "X-Empty: v". The request line never matches, as nothing precedes
// it.
bool hasLine(const std::string& head, std::string_view line) {
  return head.find("\r\n" + std::string(line) + "\r\n") != std::string::npos;
}

// The target is form-encoded into the "url" parameter after a leading width parameter, so an '&'
// or '=' inside the target cannot split the query.
Request requestFor(std::string_view url, std::string method = "GET") {
  Request r;
  r.method = std::move(method);
  r.rawQuery = "width=10&url=" + FormEncode(url);
  return r;
}

// A limit of 0 means no size limit of the source's own. ProbeAndRemoteStatuses shows that this
// also means no HEAD probe is sent.
SourceConfig enabled(std::int64_t limit = 0) {
  SourceConfig c;
  c.EnableURLSource = true;
  c.MaxAllowedSize = limit;
  return c;
}

// What a fetch failed with: the message, and the status of a client-facing
// error (0 for a plain one, which the controller answers with 400).
struct Outcome {
  std::string message;
  std::int64_t status = 0;
};
// Success collapses to {"ok", 200} so every case compares one shape. A failure keeps its message
// and takes the wrapped Error's Code when there is one, else 0.
template <class T>
Outcome outcome(const Expected<T>& res) {
  if (res) return {"ok", 200};
  const Error* e = res.error().error();
  return {res.error().message(), e ? e->Code : 0};
}

// The methods' names hold exactly; the first "url" decides.
TEST(HTTPImageSourceTest, Matches) {
  HTTPImageSource source(enabled());
  const struct {
    const char* method;
    const char* query;
    bool matches;
  } kCases[] = {
      {"GET", "url=http://a/b.jpg", true},
      {"HEAD", "url=x", true},
      {"get", "url=x", false},
      {"POST", "url=x", false},
      {"GET", "url=", false},
      {"GET", "file=a.jpg", false},
      {"GET", "url=&url=x", false},
      {"GET", "url=%zz&url=x", true},
  };
  // Method names are compared case-sensitively, so "get" fails and only GET and HEAD pass. Only
  // the first "url" value counts: an empty first value fails even when a later one is set. A
  // malformed escape such as "%zz" still passes when it comes first.
  for (const auto& c : kCases) {
    Request r;
    r.method = c.method;
    r.rawQuery = c.query;
    EXPECT_EQ(source.Matches(r), c.matches) << c.method << " " << c.query;
  }
}

// What is refused before anything is sent, and what the client refuses.
TEST(HTTPImageSourceTest, RefusedURLs) {
  // Every request is answered with 200 and "hello", so any failure below comes from the source or
  // the client, not the origin.
  TestOrigin origin(
      [](const std::string&, int fd) { TestOrigin::Answer(fd, "200 OK", "", "hello"); });
  const std::string host = "127.0.0.1:" + std::to_string(origin.port());
  SourceConfig config = enabled();
  // Each entry is scheme, host and path prefix; the second shows a wildcard host with no prefix.
  config.AllowedOrigins = {{"http", host, "/img/"}, {"https", "*.example.org", ""}};
  HTTPImageSource source(config);
  const std::string fetchError = "error fetching remote http image: Get \"";
  const struct {
    std::string url;
    Outcome expected;
  } kCases[] = {
      {"http://" + host + "/private/a.jpg",
       {"not allowed remote URL origin: " + host + "/private/a.jpg", 0}},
      {"http://" + host + "/img/../private/a.jpg",
       {"not allowed remote URL origin: " + host + "/private/a.jpg", 0}},
      {"http://" + host + "/img/%2E%2e/a.jpg",
       {"not allowed remote URL origin: " + host + "/a.jpg", 0}},
      {"http://localhost:" + std::to_string(origin.port()) + "/img/a.jpg",
       {"not allowed remote URL origin: localhost:" + std::to_string(origin.port()) + "/img/a.jpg",
        0}},
      {"http://" + host + "/img/a\r\nX: y", {"Invalid image URL", 400}},
      {std::string("http://") + host + "/img/a" + std::string(1, '\0'), {"Invalid image URL", 400}},
  };
  for (const auto& c : kCases) {
    Request r = requestFor(c.url);
    const Outcome got = outcome(source.GetImage(r));
    EXPECT_EQ(got.message, c.expected.message) << c.url;
    EXPECT_EQ(got.status, c.expected.status) << c.url;
  }
  // All of these were refused before any connection, so the origin saw nothing.
  EXPECT_TRUE(origin.heads().empty());

  // Without allowed origins, the client's own refusals and failures.
  HTTPImageSource open(enabled());
  const struct {
    const char* url;
    const char* reason;
  } kClient[] = {
      {"/img/a.jpg", "unsupported protocol scheme \"\""},
      {"ftp://127.0.0.1/a.jpg", "unsupported protocol scheme \"ftp\""},
      {"file:///etc/passwd", "unsupported protocol scheme \"file\""},
      {"data:image/png;base64,AAAA", "unsupported protocol scheme \"data\""},
      {"javascript:alert(1)", "unsupported protocol scheme \"javascript\""},
      {"http://127.0.0.1:0/a.jpg", "invalid port \"0\""},
      {"http://127.0.0.1:70000/a.jpg", "invalid port \"70000\""},
      {"http://[::1]:9/a.jpg", "Get \"http://[::1]:9/a.jpg\": "},  // nothing listens there
  };
  // With no allowed origins the source passes these on, and the client refuses them. Each message
  // starts with the fetch prefix and is a plain error with status 0.
  for (const auto& c : kClient) {
    Request r = requestFor(c.url);
    const Outcome got = outcome(open.GetImage(r));
    // An rfind at position 0 equal to 0 is a starts-with test.
    EXPECT_EQ(got.message.rfind(fetchError, 0), 0u) << got.message;
    EXPECT_NE(got.message.find(c.reason), std::string::npos) << got.message;
    EXPECT_EQ(got.status, 0) << c.url;
  }

  // A long URL reaches the origin whole.
  const std::string longPath = "/img/" + std::string(100000, 'a');
  // A 100000-character path is fetched and its target arrives intact, so no length cap truncates
  // it on the way out.
  Request longURL = requestFor(origin.url(longPath));
  EXPECT_EQ(outcome(open.GetImage(longURL)).message, "ok");
  ASSERT_FALSE(origin.heads().empty());
  EXPECT_EQ(TargetOf(origin.heads().back()), longPath);

  // The right to fetch is -enable-url-source, whatever else let the request in.
  SourceConfig off = enabled();
  // MountPath is set to show that another source's configuration does not grant the remote fetch.
  off.EnableURLSource = false;
  off.MountPath = "/srv";
  HTTPImageSource disabled(off);
  Request r = requestFor(origin.url("/img/a.jpg"));
  const std::size_t before = origin.heads().size();
  EXPECT_EQ(outcome(disabled.GetImage(r)).message,
            "Remote images need the -enable-url-source flag");
  // The refusal is a client-facing 403, and the unchanged head count below shows nothing was sent.
  EXPECT_EQ(outcome(disabled.GetImage(r)).status, 403);
  EXPECT_EQ(origin.heads().size(), before);
}

// The size probe: sent only under a limit, and a declared length above the
// limit ends the fetch before the GET. Remote statuses keep their code.
TEST(HTTPImageSourceTest, ProbeAndRemoteStatuses) {
  // The origin routes by target. "/undeclared" sends no Content-Length and relies on Connection:
  // close, so the probe learns no size. "/nohead" refuses only HEAD. "/cut" declares 100 bytes,
  // sends 10, then returns.
  TestOrigin origin([](const std::string& head, int fd) {
    const std::string target = TargetOf(head);
    const bool isHead = head.rfind("HEAD ", 0) == 0;
    if (target == "/ok") return TestOrigin::Answer(fd, "200 OK", "", "hello");
    if (target == "/big") return TestOrigin::Answer(fd, "200 OK", "", std::string(2000, 'x'));
    if (target == "/undeclared") {
      TestOrigin::Send(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" +
                               (isHead ? "" : std::string(2000, 'x')));
      return;
    }
    if (target == "/partial") return TestOrigin::Answer(fd, "206 Partial Content", "", "hello");
    if (target == "/nohead")
      return TestOrigin::Answer(fd, isHead ? "405 Method Not Allowed" : "200 OK", "", "hello");
    if (target == "/cut") {
      TestOrigin::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
      return;
    }
    // Any other target becomes its own status line, e.g. "/302" answers "302 Status" with no
    // Location.
    TestOrigin::Answer(fd, target.substr(1) + " Status", "", "");  // "/404" answers 404
  });
  const auto u = [&](const char* path) { return origin.url(path); };
  const std::string big = u("/big");
  // Each case names the limit and path and the exact methods that must reach the origin. Limit 0
  // sends only GET, while limit 1000 probes with HEAD first. "/big" declares 2000 > 1000 and stops
  // after HEAD. A failed probe reports "headers" with the remote code. "/undeclared" is stopped
  // while reading the body. A 206 is refused although it is 2xx.
  const struct {
    std::int64_t limit;
    std::string path;
    Outcome expected;
    std::vector<std::string> methods;  // what reached the origin
  } kCases[] = {
      {0, "/ok", {"ok", 200}, {"GET"}},
      {1000, "/ok", {"ok", 200}, {"HEAD", "GET"}},
      {1000, "/big", {"Content-Length 2000 exceeds maximum allowed 1000 bytes", 0}, {"HEAD"}},
      {1000,
       "/undeclared",
       {"unable to create image from response body: image size exceeds the maximum of 1000 bytes "
        "(url=" +
            u("/undeclared") + ")",
        0},
       {"HEAD", "GET"}},
      {0,
       "/404",
       {"error fetching remote http image: (status=404) (url=" + u("/404") + ")", 404},
       {"GET"}},
      {1000,
       "/404",
       {"error fetching remote http image headers: (status=404) (url=" + u("/404") + ")", 404},
       {"HEAD"}},
      {0,
       "/204",
       {"error fetching remote http image: (status=204) (url=" + u("/204") + ")", 204},
       {"GET"}},
      {0,
       "/302",
       {"error fetching remote http image: (status=302) (url=" + u("/302") + ")", 302},
       {"GET"}},
      {1000,
       "/partial",
       {"error fetching remote http image: (status=206) (url=" + u("/partial") + ")", 206},
       {"HEAD", "GET"}},
      {1000,
       "/nohead",
       {"error fetching remote http image headers: (status=405) (url=" + u("/nohead") + ")", 405},
       {"HEAD"}},
  };
  for (const auto& c : kCases) {
    HTTPImageSource source(enabled(c.limit));
    const std::size_t before = origin.heads().size();
    Request r = requestFor(u(c.path.c_str()));
    const auto res = source.GetImage(r);
    const Outcome got = outcome(res);
    EXPECT_EQ(got.message, c.expected.message) << c.limit << " " << c.path;
    EXPECT_EQ(got.status, c.expected.status) << c.limit << " " << c.path;
    // The body is checked only on success, where every successful path answers "hello".
    if (res) {
      EXPECT_EQ(*res, "hello");
    }
    const auto heads = origin.heads();
    std::vector<std::string> methods;
    // The method is the request line up to its first space, taken only from heads added by this
    // case.
    for (std::size_t i = before; i < heads.size(); ++i)
      methods.push_back(heads[i].substr(0, heads[i].find(' ')));
    EXPECT_EQ(methods, c.methods) << c.limit << " " << c.path;
  }
  // A 204 and a 302 without Location are answered with 503.
  EXPECT_EQ(NewError("x", 204).HTTPCode(), 503);

  // A body broken off in the middle is the body's failure.
  HTTPImageSource source(enabled());
  // The connection closes after 10 of 100 declared bytes, which surfaces as a body error carrying
  // the URL rather than a fetch error.
  Request r = requestFor(u("/cut"));
  const Outcome cut = outcome(source.GetImage(r));
  EXPECT_EQ(cut.message.rfind("unable to create image from response body: ", 0), 0u) << cut.message;
  EXPECT_NE(cut.message.find("(url=" + u("/cut") + ")"), std::string::npos) << cut.message;
}

// A fetch ends kReplyMargin before its request's reply deadline, or halfway
// there when less than twice that is left; without a deadline, never by it.
TEST(HTTPImageSourceTest, FetchDeadlineLeavesRoomForTheReply) {
  using std::chrono::seconds;
  const auto now = std::chrono::steady_clock::now();
  // A zero time_point means no reply deadline, and the fetch gets none either.
  EXPECT_EQ(fetchDeadline({}), std::chrono::steady_clock::time_point{});
  // With 60 s left the fetch ends 2 s earlier, so the margin is 2 s here. Since 60 s is more than
  // twice that, the result is exact and independent of the clock.
  EXPECT_EQ(fetchDeadline(now + seconds(60)), now + seconds(58));
  // 2 s left: ends halfway (a little later, as the clock moved on).
  const auto near = fetchDeadline(now + seconds(2));
  EXPECT_GE(near, now + seconds(1));
  EXPECT_LT(near, now + std::chrono::milliseconds(1500));
  Request in;
  // newHTTPRequest runs the incoming replyDeadline through fetchDeadline, so 30 s left becomes 28
  // s.
  in.replyDeadline = now + seconds(30);
  EXPECT_EQ(HTTPImageSource(SourceConfig{})
                .newHTTPRequest(&in, "GET", imageURL(*parseImageURL("http://h/")))
                .deadline,
            now + seconds(28));
}

// The service's User-Agent, the forwarded headers (first value, empty ones
// too), and the Authorization in its order of precedence; the probe and the
// GET carry the same.
TEST(HTTPImageSourceTest, OutgoingHeaders) {
  TestOrigin origin(
      [](const std::string&, int fd) { TestOrigin::Answer(fd, "200 OK", "", "hello"); });
  // A limit of 1000 makes the source send both a HEAD and a GET, which is why two heads are
  // expected and each is checked.
  SourceConfig config = enabled(1000);
  config.ForwardHeaders = {"X-Token", "X-Empty", "X-Absent"};
  HTTPImageSource source(config);
  Request r = requestFor(origin.url("/a.jpg"));
  // Header names match regardless of case, so "x-token" and "X-Token" are one header. Only its
  // first value, "first", is forwarded.
  r.headers.Add("x-token", "first");
  r.headers.Add("X-Token", "second");
  r.headers.Add("X-Empty", "");
  r.headers.Add("Authorization", "Bearer incoming");
  ASSERT_TRUE(source.GetImage(r));
  const auto heads = origin.heads();
  ASSERT_EQ(heads.size(), 2u);
  for (const auto& head : heads) {
    EXPECT_TRUE(hasLine(head, "User-Agent: tessarind/" + std::string(Version()))) << head;
    EXPECT_TRUE(hasLine(head, "X-Token: first")) << head;
    EXPECT_EQ(head.find("second"), std::string::npos) << head;
    EXPECT_TRUE(hasLine(head, "X-Empty:")) << head;
    EXPECT_EQ(head.find("X-Absent"), std::string::npos) << head;
    // Authorization is not in ForwardHeaders, AuthForwarding is off and none is configured, so the
    // incoming one stays behind.
    EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;  // forwarding is off
  }

  // A forwarded User-Agent replaces the service's.
  SourceConfig agent = enabled();
  agent.ForwardHeaders = {"User-Agent"};
  Request withAgent = requestFor(origin.url("/a.jpg"));
  withAgent.headers.Add("User-Agent", "client/1");
  // newHTTPRequest builds the outgoing request without sending it, so headers can be read
  // directly.
  const FetchRequest replaced =
      HTTPImageSource(agent).newHTTPRequest(&withAgent, "GET", imageURL(*parseURL(withAgent)));
  EXPECT_EQ(replaced.headers.Get("User-Agent"), "client/1");

  // Precedence, case by case: a configured Authorization wins even with forwarding on. With
  // forwarding on, X-Forward-Authorization beats the incoming Authorization, which is used when
  // the former is absent. With forwarding off, the incoming Authorization still goes out because
  // it is a listed forwarded header.
  const struct {
    const char* configured;
    bool forwarding;
    const char* forwardAuthorization;
    const char* authorization;
    const char* sent;  // "" for none
  } kCases[] = {
      {"Basic conf", false, "Bearer fwd", "Bearer in", "Basic conf"},
      {"Basic conf", true, "Bearer fwd", "Bearer in", "Basic conf"},
      {"", true, "Bearer fwd", "Bearer in", "Bearer fwd"},
      {"", true, "", "Bearer in", "Bearer in"},
      {"", true, "", "", ""},
      {"", false, "Bearer fwd", "Bearer in", "Bearer in"},  // forwarded as a listed header
  };
  for (const auto& c : kCases) {
    SourceConfig auth = enabled();
    auth.Authorization = c.configured;
    auth.AuthForwarding = c.forwarding;
    auth.ForwardHeaders = {"Authorization"};  // a configured value still wins
    Request in = requestFor(origin.url("/a.jpg"));
    // Dereferencing the C string tests for non-empty, so "" means the header is not added.
    if (*c.forwardAuthorization) in.headers.Add("X-Forward-Authorization", c.forwardAuthorization);
    if (*c.authorization) in.headers.Add("Authorization", c.authorization);
    const FetchRequest out =
        HTTPImageSource(auth).newHTTPRequest(&in, "GET", imageURL(*parseURL(in)));
    EXPECT_EQ(out.headers.Get("Authorization"), c.sent)
        << c.configured << "|" << c.forwarding << "|" << c.forwardAuthorization << "|"
        << c.authorization;
    // The outgoing request carries the incoming request's cancel, so cancelling the client request
    // also ends the fetch.
    EXPECT_EQ(out.cancel, in.cancel);
  }
}

// The remote Last-Modified in each of HTTP's date forms and the remote
// Cache-Control are recorded for the controller; an unparsable date is
// ignored.
TEST(HTTPImageSourceTest, RecordsLastModifiedAndCacheControl) {
  std::string lastModified;
  // lastModified is captured by reference and set before each fetch, so the origin answers with
  // the current iteration's form.
  TestOrigin origin([&](const std::string&, int fd) {
    TestOrigin::Answer(
        fd, "200 OK",
        "Last-Modified: " + lastModified + "\r\nCache-Control: public, max-age=60\r\n", "hello");
  });
  const auto expected = *parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT");
  HTTPImageSource source(enabled());
  // These are HTTP's three date forms: RFC 1123, RFC 850 with a two-digit year, and asctime.
  // "yesterday" parses as none of them.
  for (const char* form : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", "yesterday"}) {
    lastModified = form;
    Request r = requestFor(origin.url("/a.jpg"));
    SourceInfo storage;
    // withSourceInfo attaches storage to the request and returns the pointer through which the
    // test reads what GetImage recorded.
    const SourceInfo* info = withSourceInfo(r, storage);
    ASSERT_TRUE(source.GetImage(r)) << form;
    EXPECT_EQ(info->modified,
              lastModified == "yesterday" ? std::chrono::system_clock::time_point{} : expected)
        << form;
    EXPECT_EQ(info->cacheControl, "public, max-age=60");
  }
}

// Redirects: a refused target, a loop, and a scheme the client does not speak.
TEST(HTTPImageSourceTest, RefusedRedirects) {
  // "/img/loop" redirects to itself and "/img/file" to a file URL. Every other target is sent to a
  // host outside the allowed origins.
  TestOrigin origin([](const std::string& head, int fd) {
    const std::string target = TargetOf(head);
    if (target == "/img/loop")
      return TestOrigin::Answer(fd, "302 Found", "Location: /img/loop\r\n", "");
    if (target == "/img/file")
      return TestOrigin::Answer(fd, "302 Found", "Location: file:///etc/passwd\r\n", "");
    TestOrigin::Answer(fd, "301 Moved Permanently", "Location: http://other.invalid/img/a.jpg\r\n",
                       "");
  });
  SourceConfig config = enabled();
  // Only paths under "/img/" on this host are allowed, and each redirect hop is checked against
  // the list too.
  config.AllowedOrigins = {{"http", "127.0.0.1:" + std::to_string(origin.port()), "/img/"}};
  HTTPImageSource source(config);
  const struct {
    const char* path;
    const char* error;
  } kCases[] = {
      {"/img/out", "not allowed remote URL origin of the redirect: other.invalid/img/a.jpg"},
      {"/img/loop", "stopped after 10 redirects"},
      {"/img/file", "unsupported protocol scheme \"file\""},
  };
  // All three surface as client errors inside the "Get" fetch message, after the redirect was
  // followed.
  for (const auto& c : kCases) {
    Request r = requestFor(origin.url(c.path));
    const Outcome got = outcome(source.GetImage(r));
    EXPECT_EQ(got.message.rfind("error fetching remote http image: Get \"", 0), 0u) << got.message;
    EXPECT_NE(got.message.find(c.error), std::string::npos) << got.message;
  }
  // Under a limit the probe meets the refusal first.
  SourceConfig limited = config;
  // With a limit, the HEAD probe follows the same redirect and is refused first, so the error
  // names the headers fetch and "Head".
  limited.MaxAllowedSize = 1000;
  Request r = requestFor(origin.url("/img/out"));
  const Outcome probed = outcome(HTTPImageSource(limited).GetImage(r));
  EXPECT_EQ(probed.message.rfind("error fetching remote http image headers: Head \"", 0), 0u)
      << probed.message;
}

// The watermark's fetch: the flag, http(s) with a host, the allowed origins,
// a HEAD probe with the 10 MiB default, and nothing of a request.
TEST(HTTPImageSourceTest, FetchRemoteImage) {
  TestOrigin origin([](const std::string& head, int fd) {
    // "/huge" declares one byte more than 10485760 (10 MiB) and sends no body.
    if (TargetOf(head) == "/huge") {
      TestOrigin::Send(fd,
                       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 10485761\r\n\r\n");
      return;
    }
    TestOrigin::Answer(fd, "200 OK", "", "hello");
  });
  SourceConfig off = enabled();
  off.EnableURLSource = false;
  // The flag off gives 403, and so does a default ImageSources, so the URL source is off by
  // default.
  EXPECT_EQ(outcome(FetchRemoteImage(ImageSources(off), origin.url("/a.png"))).status, 403);
  EXPECT_EQ(outcome(FetchRemoteImage(ImageSources(), origin.url("/a.png"))).status, 403);

  SourceConfig config = enabled();
  config.ForwardHeaders = {"X-Token"};
  config.Authorization = "Basic conf";
  // The prefix "/" allows any path on this host only.
  config.AllowedOrigins = {{"http", "127.0.0.1:" + std::to_string(origin.port()), "/"}};
  const ImageSources sources(config);
  const struct {
    std::string url;
    Outcome expected;
  } kCases[] = {
      {origin.url("/a.png"), {"ok", 200}},
      {"ftp://127.0.0.1/a.png", {"Invalid image URL", 400}},
      {"http:///a.png", {"Invalid image URL", 400}},
      {"a.png", {"Invalid image URL", 400}},
      {"http://localhost/a.png", {"not allowed remote URL origin: localhost/a.png", 0}},
      {origin.url("/huge"), {"Content-Length 10485761 exceeds maximum allowed 10485760 bytes", 0}},
  };
  // Unlike GetImage, a non-http(s) scheme, an empty host or a relative URL is refused here before
  // the client, as a 400. "/huge" fails under the default limit although MaxAllowedSize is 0.
  for (const auto& c : kCases) {
    const Outcome got = outcome(FetchRemoteImage(sources, c.url));
    EXPECT_EQ(got.message, c.expected.message) << c.url;
    EXPECT_EQ(got.status, c.expected.status) << c.url;
  }
  const auto heads = origin.heads();
  // Only "/a.png" (HEAD then GET) and "/huge" (HEAD only) reached the origin. The refused URLs
  // sent nothing.
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(heads[0].substr(0, 5), "HEAD ");
  EXPECT_EQ(heads[1].substr(0, 4), "GET ");
  // The configured Authorization is not sent on this fetch.
  for (const auto& head : heads) EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;
}

// The fetch started without waiting: the probe and the GET on the client's
// loop, the recorded headers given with the image, and a cancel ending
// whichever exchange is under way with its error and its connection.
TEST(HTTPImageSourceTest, StartedFetch) {
  Events events;
  // The callback needs the origin itself for HoldUntilClosed, so it reads it through a pointer set
  // right after construction.
  TestOrigin* self = nullptr;
  TestOrigin origin([&](const std::string& head, int fd) {
    const std::string target = TargetOf(head);
    const bool isHead = head.rfind("HEAD ", 0) == 0;
    if (target == "/a.jpg")
      return TestOrigin::Answer(fd, "200 OK",
                                "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
                                "Cache-Control: max-age=60\r\n",
                                isHead ? "" : "hello");
    // For "/body" the probe succeeds, while the GET sends 10 of 1000 declared bytes and then falls
    // through to be held open. "/probe" is held at once.
    if (target == "/body" && isHead) return TestOrigin::Answer(fd, "200 OK", "", "");
    if (target == "/body")
      TestOrigin::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
    // Each held request raises "held:METHOD target" and later "closed:METHOD target", which the
    // test waits on to see that the connection ends.
    HoldUntilClosed(fd, *self, events, head.substr(0, head.find(' ')) + " " + target);
  });
  self = &origin;
  // A limit of 10000 makes every started fetch probe with HEAD before its GET.
  HTTPImageSource source(enabled(10000));
  using Result = std::future<Expected<RemoteImage>>;
  // The promise is shared so the completion callback can outlive this lambda. The fetch handle is
  // returned for cancelling, and the future for the result.
  const auto start = [&](const char* path, std::shared_ptr<BodyRoom> room = nullptr) {
    auto promise = std::make_shared<std::promise<Expected<RemoteImage>>>();
    Result result = promise->get_future();
    Request in = requestFor(origin.url(path));
    const RemoteFetch fetch = source.startFetchImage(
        imageURL(*parseURL(in)), &in, 0, [promise](auto r) { promise->set_value(std::move(r)); },
        std::move(room));
    return std::make_pair(fetch, std::move(result));
  };
  // Waits up to a minute, so a fetch that never completes fails the test instead of hanging it.
  const auto ended = [](Result& r) {
    return r.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  };

  // A full fetch returns the body together with the parsed Last-Modified and the Cache-Control,
  // probing with HEAD before the GET.
  auto [whole, image] = start("/a.jpg");
  ASSERT_TRUE(ended(image));
  const auto got = image.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, "hello");
  EXPECT_EQ(got->modified, parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"));
  EXPECT_EQ(got->cacheControl, "max-age=60");
  ASSERT_EQ(origin.heads().size(), 2u);
  EXPECT_EQ(origin.heads()[0].rfind("HEAD /a.jpg ", 0), 0u);

  // The cancel comes while the origin holds the HEAD, so the error names the headers fetch. The
  // held connection is then closed.
  auto [probing, probed] = start("/probe");
  ASSERT_TRUE(events.wait("held:HEAD /probe"));
  probing.cancel();
  ASSERT_TRUE(ended(probed));
  const auto stopped = probed.get();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "error fetching remote http image headers: Head \"" +
                                           origin.url("/probe") + "\": request cancelled");
  EXPECT_TRUE(events.wait("closed:HEAD /probe"));

  // Grants every ask, and tells that the body has begun.
  struct SeenRoom final : BodyRoom {
    Events* events = nullptr;
    bool ask(std::size_t, std::function<void()>) override {
      events->raise("body");
      return true;
    }
  };
  auto room = std::make_shared<SeenRoom>();
  room->events = &events;
  // This cancel lands during the GET's body, so the error is the plain fetch error with "Get", and
  // the GET connection closes.
  auto [reading, read] = start("/body", room);
  ASSERT_TRUE(events.wait("body"));
  reading.cancel();
  ASSERT_TRUE(ended(read));
  const auto cut = read.get();
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "error fetching remote http image: Get \"" +
                                       origin.url("/body") + "\": request cancelled");
  EXPECT_TRUE(events.wait("closed:GET /body"));
}

// Without a size limit of its own a fetch stops where its room ends: an
// endless body fails at the room's size, with no probe sent first.
TEST(HTTPImageSourceTest, UnlimitedFetchEndsWhereItsRoomEnds) {
  // No Content-Length and Connection: close. Up to 64 chunks of 4096 bytes (262144 in all) are
  // sent, stopping early once a send fails.
  TestOrigin origin([](const std::string&, int fd) {
    TestOrigin::Send(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
    const std::string chunk(4096, 'x');
    for (int i = 0; i < 64 && TestOrigin::Send(fd, chunk); ++i) {
    }
  });
  // most() caps the body at 10000 bytes, well under what the origin sends.
  struct SmallRoom final : BodyRoom {
    bool ask(std::size_t, std::function<void()>) override { return true; }
    std::size_t most() const override { return 10000; }
  };
  // enabled() sets no limit, so no probe is sent and the room's 10000 bytes is the only bound.
  HTTPImageSource source(enabled());
  Request in = requestFor(origin.url("/endless"));
  auto promise = std::make_shared<std::promise<Expected<RemoteImage>>>();
  auto result = promise->get_future();
  source.startFetchImage(
      imageURL(*parseURL(in)), &in, 0, [promise](auto r) { promise->set_value(std::move(r)); },
      std::make_shared<SmallRoom>());
  ASSERT_EQ(result.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  const auto got = result.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "unable to create image from response body: image size exceeds the maximum of 10000 "
            "bytes (url=" +
                origin.url("/endless") + ")");
  // Only the GET reached the origin, confirming no probe without a source limit.
  ASSERT_EQ(origin.heads().size(), 1u);
  EXPECT_EQ(origin.heads()[0].rfind("GET ", 0), 0u);
}

}  // namespace
}  // namespace tessarind::sources
