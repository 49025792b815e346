#include "sources/http_client.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sources/exchange.h"
#include "sources/remote_url.h"
#include "support/child_process.h"
#include "support/fixtures.h"
#include "support/slow_origin.h"
#include "support/test_origin.h"

namespace tessarind::sources {
namespace {

using testing::Events;
using testing::HoldUntilClosed;
using testing::KeepServing;
using testing::SlowOrigin;
using testing::TargetOf;
using testing::TestOrigin;
using namespace std::chrono_literals;

// What only a fault waits for in full.
constexpr auto kEventually = 60s;

FetchRequest requestFor(std::string_view url, std::string method = "GET") {
  FetchRequest r;
  r.method = std::move(method);
  r.url = imageURL(*parseImageURL(url));
  r.headers.Set("User-Agent", "tessarind/dev");
  return r;
}

bool hasLine(const std::string& head, std::string_view line) {
  return head.find("\r\n" + std::string(line) + "\r\n") != std::string::npos;
}

// A redirect chain: /r/<n> sends to /r/<n-1>, /r/0 answers "ok".
void redirects(const std::string& head, int fd) {
  const std::string target = TargetOf(head);
  const int n = std::stoi(target.substr(3));
  if (n == 0) return TestOrigin::Answer(fd, "200 OK", "", "ok");
  TestOrigin::Answer(fd, "302 Found", "Location: /r/" + std::to_string(n - 1) + "\r\n", "");
}

TEST(HTTPFetchTest, SendsOnlyHeadersThatKeepFramingAndTarget) {
  TestOrigin origin([](const std::string&, int fd) {
    TestOrigin::Answer(fd, "200 OK", "X-Reply: a\r\n", "hello");
  });
  auto r = requestFor(origin.url("/a.jpg#frag"));
  r.headers.Set("X-Empty", "");
  r.headers.Set("X-Token", "t1");
  for (const char* name : {"Host", "Content-Length", "Transfer-Encoding", "Connection", "Upgrade",
                           "TE", "Trailer", "Accept-Encoding"})
    r.headers.Set(name, "chunked");
  r.headers.Set("X-Split", "a\r\nInjected: 1");
  const auto res = Fetch(HTTPClient(), std::move(r));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello");
  EXPECT_EQ(res->headers.Get("x-reply"), "a");
  const auto heads = origin.heads();
  ASSERT_EQ(heads.size(), 1u);
  const auto& head = heads[0];
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /a.jpg HTTP/1.1");
  EXPECT_TRUE(hasLine(head, "User-Agent: tessarind/dev")) << head;
  EXPECT_TRUE(hasLine(head, "X-Empty:")) << head;
  EXPECT_TRUE(hasLine(head, "X-Token: t1")) << head;
  EXPECT_TRUE(hasLine(head, "Host: 127.0.0.1:" + std::to_string(origin.port()))) << head;
  EXPECT_EQ(head.find("chunked"), std::string::npos) << head;
  EXPECT_EQ(head.find("Injected"), std::string::npos) << head;
  EXPECT_EQ(head.find("Accept-Encoding"), std::string::npos) << head;
}

// The body stops at limit + 1 bytes whether its length is declared, lied
// about or unknown; a body within the limit arrives whole.
TEST(HTTPFetchTest, BodyStopsOneByteBeyondTheLimit) {
  const std::string big(200000, 'x');
  TestOrigin origin([&](const std::string& head, int fd) {
    const std::string target = TargetOf(head);
    if (target == "/declared") return TestOrigin::Answer(fd, "200 OK", "", big);
    if (target == "/short") {  // declares less than it sends
      TestOrigin::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + big);
      return;
    }
    TestOrigin::Send(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big);  // until the close
  });
  HTTPClient client;
  for (const char* path : {"/declared", "/unknown"}) {
    auto r = requestFor(origin.url(path));
    r.limit = 1000;
    const auto res = Fetch(client, std::move(r));
    ASSERT_TRUE(res) << path << ": " << res.error().message();
    EXPECT_TRUE(res->bodyExceeded) << path;
    EXPECT_EQ(res->body.size(), 1001u) << path;
  }
  auto whole = requestFor(origin.url("/unknown"));
  whole.limit = static_cast<std::int64_t>(big.size());
  const auto res = Fetch(client, std::move(whole));
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->bodyExceeded);
  EXPECT_EQ(res->body.size(), big.size());
  const auto lying = Fetch(client, requestFor(origin.url("/short")));
  ASSERT_TRUE(lying);
  EXPECT_EQ(lying->body.size(), 10u);
}

// Bodies without end or cut short, a HEAD answered with a body, an encoded
// body (delivered as sent, never decoded), and a flood of headers.
TEST(HTTPFetchTest, MisbehavingOrigins) {
  const std::string gzip(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);
  TestOrigin* self = nullptr;
  TestOrigin origin([&](const std::string& head, int fd) {
    const std::string target = TargetOf(head);
    if (target == "/endless") {
      TestOrigin::Send(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
      while (!self->stopping() &&
             TestOrigin::Send(fd, "400\r\n" + std::string(0x400, 'x') + "\r\n")) {
      }
    } else if (target == "/cut") {
      TestOrigin::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    } else if (target == "/gzip") {
      TestOrigin::Answer(fd, "200 OK", "Content-Encoding: gzip\r\n", gzip);
    } else if (target.substr(0, 9) == "/headers/") {  // /headers/<fields>
      std::string many;
      for (int i = 0, n = std::stoi(target.substr(9)); i < n; ++i)
        many += "X-H" + std::to_string(i) + ": v\r\n";
      TestOrigin::Answer(fd, "200 OK", many, "ok");
    } else {
      TestOrigin::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
    }
  });
  self = &origin;
  HTTPClient client;
  auto endless = requestFor(origin.url("/endless"));
  endless.limit = 5000;
  const auto cutOff = Fetch(client, std::move(endless));
  ASSERT_TRUE(cutOff) << cutOff.error().message();
  EXPECT_TRUE(cutOff->bodyExceeded);
  EXPECT_EQ(cutOff->body.size(), 5001u);

  // The headers came: the exchange gives the response, its body broken off.
  const auto cut = Fetch(client, requestFor(origin.url("/cut")));
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body, "0123456789");
  EXPECT_FALSE(cut->bodyError.empty());

  const auto head = Fetch(client, requestFor(origin.url("/head"), "HEAD"));
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(contentLength(head->headers), 5);

  const auto encoded = Fetch(client, requestFor(origin.url("/gzip")));
  ASSERT_TRUE(encoded) << encoded.error().message();
  EXPECT_EQ(encoded->body, gzip);

  // 5,000 fields (about 59 KB) are within the bound, every one kept;
  // 10,000 (about 119 KB) are not.
  const auto flood = Fetch(client, requestFor(origin.url("/headers/5000")));
  ASSERT_TRUE(flood) << flood.error().message();
  EXPECT_EQ(flood->headers.Get("X-H4999"), "v");
  EXPECT_EQ(flood->body, "ok");
  const auto refused = Fetch(client, requestFor(origin.url("/headers/10000")));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("response headers exceed 65536 bytes"),
            std::string::npos)
      << refused.error().message();
}

TEST(HTTPFetchTest, FollowsNineRedirectsAndStopsAtTheTenth) {
  TestOrigin origin(redirects);
  HTTPClient client;
  const auto nine = Fetch(client, requestFor(origin.url("/r/9")));
  ASSERT_TRUE(nine) << nine.error().message();
  EXPECT_EQ(nine->body, "ok");
  EXPECT_EQ(nine->url.text(), origin.url("/r/0"));
  EXPECT_EQ(origin.heads().size(), 10u);

  const auto ten = Fetch(client, requestFor(origin.url("/r/10")));
  ASSERT_FALSE(ten);
  EXPECT_EQ(ten.error().message(),
            "Get \"" + origin.url("/r/1") + "\": stopped after 10 redirects");
  EXPECT_EQ(origin.heads().size(), 20u);

  // A HEAD stays a HEAD on every hop.
  const auto head = Fetch(client, requestFor(origin.url("/r/2"), "HEAD"));
  ASSERT_TRUE(head) << head.error().message();
  const auto heads = origin.heads();
  for (std::size_t i = 20; i < heads.size(); ++i)
    EXPECT_EQ(heads[i].substr(0, 5), "HEAD ") << heads[i];
  EXPECT_EQ(heads.size(), 23u);
}

// Every hop's target is checked before it is connected to: scheme, host and
// port, and the allowed origins against its normalised path.
TEST(HTTPFetchTest, RefusedRedirects) {
  struct Case {
    std::string location, error;
  };
  std::vector<Case> cases;
  TestOrigin origin([&](const std::string& head, int fd) {
    const auto& c = cases.at(std::stoul(TargetOf(head).substr(5)));
    TestOrigin::Answer(fd, "302 Found", "Location: " + c.location + "\r\n", "");
  });
  const std::string host = "127.0.0.1:" + std::to_string(origin.port());
  cases = {
      {"file:///etc/passwd", "unsupported protocol scheme \"file\""},
      {"ftp://127.0.0.1/a.jpg", "unsupported protocol scheme \"ftp\""},
      {"http://127.0.0.1:0/a.jpg", "invalid port \"0\""},
      {"http://other.invalid/img/a.jpg",
       "not allowed remote URL origin of the redirect: other.invalid/img/a.jpg"},
      {"/img/%2e%2e/secret.jpg",
       "not allowed remote URL origin of the redirect: " + host + "/secret.jpg"},
      {"/img/a\rb", "failed to parse Location header"},
  };
  HTTPClient client;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = requestFor(origin.url("/img/" + std::to_string(i)));
    r.allowedOrigins = {{"http", host, "/img/"}};
    const auto before = origin.heads().size();
    const auto res = Fetch(client, std::move(r));
    ASSERT_FALSE(res) << cases[i].location;
    const std::string& message = res.error().message();
    EXPECT_NE(message.find(cases[i].error), std::string::npos) << message;
    EXPECT_EQ(message.substr(0, 5), "Get \"") << message;
    EXPECT_EQ(origin.heads().size(), before + 1) << cases[i].location;
  }
}

// Authorization and Cookie go only to the first request's scheme, host and
// port: two hops on the first origin keep them; a hop to another port of the
// same address, and one to another host name, get neither.
TEST(HTTPFetchTest, CredentialsStayWithTheFirstOrigin) {
  TestOrigin* self = nullptr;
  TestOrigin other([&](const std::string& head, int fd) {
    if (TargetOf(head) != "/other") return TestOrigin::Answer(fd, "200 OK", "", "ok");
    const std::string last = "http://localhost:" + std::to_string(self->port()) + "/last";
    TestOrigin::Answer(fd, "302 Found", "Location: " + last + "\r\n", "");
  });
  self = &other;
  TestOrigin start([&](const std::string& head, int fd) {
    if (TargetOf(head) == "/first")
      return TestOrigin::Answer(fd, "302 Found", "Location: /same\r\n", "");
    TestOrigin::Answer(fd, "307 Temporary Redirect", "Location: " + other.url("/other") + "\r\n",
                       "");
  });
  auto req = requestFor(start.url("/first"));
  req.headers.Set("Authorization", "Bearer s3cret");
  req.headers.Set("Cookie", "id=1");
  req.headers.Set("X-Token", "t");
  const auto res = Fetch(HTTPClient(), std::move(req));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body, "ok");
  const auto firstHeads = start.heads();
  ASSERT_EQ(firstHeads.size(), 2u);
  for (const auto& head : firstHeads) {
    EXPECT_TRUE(hasLine(head, "Authorization: Bearer s3cret")) << head;
    EXPECT_TRUE(hasLine(head, "Cookie: id=1")) << head;
  }
  const auto otherHeads = other.heads();
  ASSERT_EQ(otherHeads.size(), 2u);
  for (const auto& head : otherHeads) {
    EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;
    EXPECT_EQ(head.find("Cookie"), std::string::npos) << head;
    EXPECT_TRUE(hasLine(head, "X-Token: t")) << head;
  }
}

// Origins that never answer, answer slowly or are cancelled end within the
// client's limits, with the client's error.
// Each limit on a slow origin ends its own phase: the wait for the headers
// (which the body's low-speed limit leaves alone, however slowly the lines
// come), a body slower than the low-speed limit, and a body fast enough that
// goes on past the exchange's time.
TEST(HTTPFetchTest, SlowOriginsEndInBoundedTime) {
  std::shared_ptr<imaging::Cancellation> cancel = std::make_shared<imaging::Cancellation>();
  TestOrigin* self = nullptr;
  TestOrigin origin([&](const std::string& head, int fd) {
    const std::string target = TargetOf(head);
    // These go on until the origin stops, long after the client's limits.
    if (target == "/trickle") {
      TestOrigin::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n");
      while (!self->stopping() && TestOrigin::Send(fd, "x")) self->Wait(100);
      return;
    }
    if (target == "/steady") {  // about 20 KiB/s
      TestOrigin::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n");
      while (!self->stopping() && TestOrigin::Send(fd, std::string(2048, 'x'))) self->Wait(100);
      return;
    }
    if (target == "/slow-headers") {
      TestOrigin::Send(fd, "HTTP/1.1 200 OK\r\n");
      while (!self->stopping() && TestOrigin::Send(fd, "X-A: b\r\n")) self->Wait(100);
      return;
    }
    if (target == "/cancel") cancel->cancel();
    self->Wait(3600 * 1000);  // headers never come
  });
  self = &origin;
  ClientSettings settings;
  settings.headerTimeout = 2500ms;
  settings.lowSpeedTime = 1s;
  settings.exchangeTimeout = 5s;
  HTTPClient client(settings);
  static const struct {
    const char* path;
    const char* error;
  } kCases[] = {
      {"/silent", "timeout awaiting response headers"},
      {"/slow-headers", "timeout awaiting response headers"},
      {"/trickle", "timeout: the body came at less than 1024 bytes/s for 1 s"},
      {"/steady", "timeout: Operation timed out"},
      {"/cancel", "request cancelled"},
  };
  for (const auto& c : kCases) {
    auto r = requestFor(origin.url(c.path));
    r.cancel = cancel;
    const auto started = std::chrono::steady_clock::now();
    const auto res = Fetch(client, std::move(r));
    // A body that stops coming is the response's error, anything before it
    // the exchange's.
    const std::string error = !res ? res.error().message() : res->bodyError;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.path << ": " << error;
    EXPECT_LT(std::chrono::steady_clock::now() - started, kEventually) << c.path;
  }
}

// An https origin (OpenSSL's test server with a certificate made here) is
// fetched when its certificate is trusted and refused when it is not.
TEST(HTTPFetchTest, HTTPSOrigin) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tessarind-https-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string();
  ASSERT_EQ(testing::RunCommand(
                "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
                key + " -out " + cert + " 2>/dev/null"),
            0);
  std::ofstream(dir / "a.txt") << "hello over tls";
  const int port = testing::FreePort();
  {
    testing::ChildProcess server(
        {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", cert,
         "-key", key, "-WWW", "-quiet"},
        dir.string());
    ASSERT_TRUE(testing::WaitForPort(port));
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/a.txt";
    ClientSettings trusting;
    trusting.caFile = cert;
    // Every fetch a handshake of its own (the server closes after each),
    // the later ones with the store the first one loaded.
    const HTTPClient client(trusting);
    for (int i = 0; i < 3; ++i) {
      const auto fetched = Fetch(client, requestFor(url));
      ASSERT_TRUE(fetched) << fetched.error().message();
      EXPECT_EQ(fetched->status, 200);
      EXPECT_EQ(fetched->body, "hello over tls");
    }
    const auto untrusted = Fetch(HTTPClient(), requestFor(url));
    ASSERT_FALSE(untrusted);
    EXPECT_NE(untrusted.error().message().find("certificate"), std::string::npos)
        << untrusted.error().message();
  }
  std::filesystem::remove_all(dir);
}

// The proxy comes from the environment, the upper-case variable first (which
// libcurl alone would ignore for http), and NO_PROXY exempts hosts.
TEST(HTTPFetchTest, ProxyFromTheEnvironment) {
  TestOrigin proxy(
      [](const std::string&, int fd) { TestOrigin::Answer(fd, "200 OK", "", "via proxy"); });
  const std::string address = "http://127.0.0.1:" + std::to_string(proxy.port());
  const struct {
    const char* upper;
    const char* lower;
    const char* noProxy;
    bool proxied;
  } kCases[] = {
      {"set", nullptr, nullptr, true},
      {nullptr, "set", nullptr, true},
      {"set", "http://127.0.0.1:9", nullptr, true},  // the upper-case one wins
      {"set", nullptr, "images.invalid", false},
  };
  HTTPClient client;
  for (const auto& c : kCases) {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) ::unsetenv(name);
    if (c.upper) ::setenv("HTTP_PROXY", address.c_str(), 1);
    if (c.lower)
      ::setenv("http_proxy", std::string_view(c.lower) == "set" ? address.c_str() : c.lower, 1);
    if (c.noProxy) ::setenv("NO_PROXY", c.noProxy, 1);
    const std::size_t before = proxy.heads().size();
    const auto res = Fetch(client, requestFor("http://images.invalid/a.jpg"));
    EXPECT_EQ(res && res->body == "via proxy", c.proxied)
        << (res ? res->body : res.error().message());
    if (c.proxied) {
      ASSERT_EQ(proxy.heads().size(), before + 1);
      EXPECT_EQ(TargetOf(proxy.heads().back()), "http://images.invalid/a.jpg");
    } else {
      EXPECT_EQ(proxy.heads().size(), before);
    }
  }
  for (const char* name : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) ::unsetenv(name);
}

TEST(HTTPFetchTest, ConcurrentFetchesKeepTheirConnections) {
  // Every connection answers request after request until the client closes it.
  std::atomic<int> connections{0};
  TestOrigin origin([&](const std::string&, int fd) {
    ++connections;
    for (std::string head = "first"; !head.empty();) {
      TestOrigin::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      head.clear();
      char c = 0;
      while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) head += c;
      if (head.find("\r\n\r\n") == std::string::npos) head.clear();
    }
  });
  constexpr int kThreads = 8;
  std::atomic<int> ok{0};
  {
    HTTPClient client;  // closes its connections before the origin ends
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          const auto res = Fetch(client, requestFor(origin.url("/a.jpg")));
          if (res && res->body == "ok") ++ok;
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  EXPECT_EQ(ok.load(), kThreads * 20);
  // A fetch starts only after its thread's last one gave its connection back,
  // so one idle connection is always there to take.
  EXPECT_LE(connections.load(), kThreads);
}

TEST(HTTPFetchTest, ClientErrorsNameTheURLWithoutItsPassword) {
  HTTPClient client;
  // Port 9 on the loopback: nothing listens there.
  const auto refused = Fetch(client, requestFor("http://user:pw@127.0.0.1:9/a.jpg", "HEAD"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("Head \"http://user:xxxxx@127.0.0.1:9/a.jpg\": ", 0),
            0u)
      << refused.error().message();
  const auto relative = Fetch(client, requestFor("/a.jpg"));
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message(), "Get \"/a.jpg\": unsupported protocol scheme \"\"");
}

// An exchange started on a client, for the test's thread to wait for.
struct Started {
  FetchHandle handle;
  std::future<Expected<FetchResponse>> result;
  bool ended() { return result.wait_for(kEventually) == std::future_status::ready; }
};

Started startOn(const HTTPClient& client, FetchRequest request) {
  auto promise = std::make_shared<std::promise<Expected<FetchResponse>>>();
  Started s;
  s.result = promise->get_future();
  s.handle = client.start(std::move(request), [promise](Expected<FetchResponse> r) {
    promise->set_value(std::move(r));
  });
  return s;
}

std::string okHead(std::size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Answers request after request on one connection, `body(target)` each
// time, until the client closes it.
void keepAnswering(const std::string& head, int fd,
                   const std::function<std::string(const std::string&)>& body) {
  KeepServing(nullptr, head, fd, [&](const std::string& h) {
    const std::string b = body(TargetOf(h));
    return TestOrigin::Send(fd, okHead(b.size()) + b);
  });
}

// Bytes that an origin sends beyond a response's framing never reach another
// exchange, whoever asked: two clients fetching in turn (one with its own
// credentials, answered with a private image) each get their own image or an
// error. A connection with bytes waiting is closed instead of being used
// again.
TEST(HTTPFetchTest, BytesBeyondAResponseNeverReachAnotherExchange) {
  enum class Fault {
    kExcessInTheSameWrite,  // a whole second response right behind the body
    kExcessLater,           // the same, 100 ms later, while the connection is idle
    kShortThenClose,        // half the declared body, then the close
    kHeadWithABody,         // HEAD answered with the body
  };
  const std::string injected = okHead(8) + "injected";
  std::atomic<Fault> fault{Fault::kExcessInTheSameWrite};
  Events events;
  std::atomic<int> answered{0};
  TestOrigin* self = nullptr;
  TestOrigin origin([&](const std::string& first, int fd) {
    KeepServing(self, first, fd, [&](const std::string& head) {
      const bool authorised = hasLine(head, "Authorization: Bearer b");
      const std::string body = TargetOf(head) == "/private" && authorised
                                   ? "the private image of b"
                                   : "the image at " + TargetOf(head);
      const bool isHead = head.rfind("HEAD ", 0) == 0;
      const std::string name = "answered " + std::to_string(++answered);
      bool go = true;
      switch (fault.load()) {
        case Fault::kExcessInTheSameWrite:
          go = TestOrigin::Send(fd, okHead(body.size()) + (isHead ? "" : body) + injected);
          break;
        case Fault::kExcessLater:
          go = TestOrigin::Send(fd, okHead(body.size()) + (isHead ? "" : body));
          std::this_thread::sleep_for(100ms);
          go = go && TestOrigin::Send(fd, injected);
          break;
        case Fault::kShortThenClose:
          TestOrigin::Send(fd, okHead(body.size()) + (isHead ? "" : body.substr(0, 5)));
          go = isHead;
          break;
        case Fault::kHeadWithABody: go = TestOrigin::Send(fd, okHead(body.size()) + body); break;
      }
      events.raise(name);
      return go;
    });
  });
  self = &origin;
  struct Turn {
    const char* client;
    const char* method;
    const char* path;
    const char* authorization;
    const char* own;  // the body that is this client's
  };
  static const Turn kTurns[] = {
      {"a", "GET", "/a", "", "the image at /a"},
      {"b", "GET", "/private", "Bearer b", "the private image of b"},
      {"a", "HEAD", "/a", "", ""},
      {"b", "GET", "/private", "Bearer b", "the private image of b"},
      {"a", "GET", "/a", "", "the image at /a"},
      {"b", "HEAD", "/private", "Bearer b", ""},
      {"b", "GET", "/private", "Bearer b", "the private image of b"},
  };
  for (const Fault f : {Fault::kExcessInTheSameWrite, Fault::kExcessLater, Fault::kShortThenClose,
                        Fault::kHeadWithABody}) {
    SCOPED_TRACE(static_cast<int>(f));
    fault = f;
    HTTPClient client;  // a cache of its own for each case
    for (const Turn& t : kTurns) {
      SCOPED_TRACE(std::string(t.client) + " " + t.method + " " + t.path);
      auto r = requestFor(origin.url(t.path), t.method);
      if (*t.authorization) r.headers.Set("Authorization", t.authorization);
      const int before = answered.load();
      const auto res = Fetch(client, std::move(r));
      if (!res) continue;  // an error is a fair answer, another's bytes never are
      const std::string own = t.own;
      EXPECT_EQ(res->body, res->bodyError.empty() ? own : own.substr(0, res->body.size()));
      if (f != Fault::kShortThenClose) {
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->bodyError, "");
      }
      // The next turn starts once whatever follows this answer has been sent.
      ASSERT_TRUE(events.wait("answered " + std::to_string(before + 1)));
    }
  }
}

// Many fetches at once from two origins, kept going for a while, each
// reply the bytes of the image asked for.
TEST(HTTPFetchTest, ConcurrentFetchesFromTwoOrigins) {
  constexpr int kConcurrent = 64;
  constexpr auto kDuration = 20s;
  std::vector<std::string> images;
  for (int seed = 0; seed < 4; ++seed) images.push_back(testing::Jpeg(64, 48, 3, "", seed));
  const auto serve = [&](const std::string& head, int fd) {
    keepAnswering(head, fd, [&](const std::string& target) {
      return images.at(std::stoul(target.substr(1)));
    });
  };
  TestOrigin first(serve), second(serve);
  std::mutex mu;
  std::condition_variable chainsEnded;
  int chains = kConcurrent, fetched = 0;
  std::vector<std::string> faults;
  HTTPClient client;  // ends before the origins, closing its connections
  const auto until = std::chrono::steady_clock::now() + kDuration;
  // Each chain starts its next fetch from the previous one's callback.
  std::function<void(int)> next = [&](int n) {
    const std::size_t image = static_cast<std::size_t>(n) % images.size();
    const TestOrigin& origin = image < 2 ? first : second;
    client.start(requestFor(origin.url("/" + std::to_string(image))),
                 [&, n, image](Expected<FetchResponse> res) {
                   std::unique_lock lock(mu);
                   ++fetched;
                   if (!res)
                     faults.push_back(res.error().message());
                   else if (res->status != 200 || res->body != images[image])
                     faults.push_back("wrong reply for image " + std::to_string(image));
                   if (std::chrono::steady_clock::now() < until && faults.empty()) {
                     lock.unlock();
                     return next(n + kConcurrent);
                   }
                   if (--chains == 0) chainsEnded.notify_all();
                 });
  };
  for (int n = 0; n < kConcurrent; ++n) next(n);
  std::unique_lock lock(mu);
  ASSERT_TRUE(chainsEnded.wait_for(lock, kDuration + kEventually, [&] { return chains == 0; }));
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_GE(fetched, kConcurrent);
}

std::size_t threadCount() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                    std::filesystem::directory_iterator()));
}

// A thousand exchanges held open by an origin that never answers cost the
// process no thread of their own; cancelled, each ends and closes its
// connection.
TEST(HTTPFetchTest, HeldExchangesCostNoThreads) {
  constexpr std::size_t kHeld = 1000;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlimit saved = files;
  // Both ends of every connection, and what the test process has open already.
  if (files.rlim_max < 2 * kHeld + 256) GTEST_SKIP() << "open files limited to " << files.rlim_max;
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

  const std::size_t before = threadCount();
  {
    SlowOrigin origin;
    ClientSettings settings;
    settings.headerTimeout = 10min;
    settings.exchangeTimeout = 10min;
    settings.maxInFlight = 2 * kHeld;  // one origin alone leaves the slots' reserve free
    HTTPClient client(settings);
    std::vector<Started> started;
    for (std::size_t i = 0; i < kHeld; ++i)
      started.push_back(startOn(client, requestFor(origin.url("/held/" + std::to_string(i)))));
    ASSERT_TRUE(origin.waitForHeads(kHeld, kEventually));
    EXPECT_LE(threadCount(), before + 8);
    for (const auto& s : started) s.handle.cancel();
    for (auto& s : started) {
      ASSERT_TRUE(s.ended());
      const auto res = s.result.get();
      ASSERT_FALSE(res);
      EXPECT_NE(res.error().message().find("request cancelled"), std::string::npos);
    }
    EXPECT_TRUE(origin.waitForClosed(kHeld, kEventually));
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

// A room hook that grants nothing at once beyond its first `free` bytes:
// each later ask waits for the test.
class RefusingRoom final : public BodyRoom {
 public:
  explicit RefusingRoom(std::size_t free = 0) : free_(free) {}
  bool ask(std::size_t n, std::function<void()> granted) override {
    std::lock_guard lock(mu_);
    asks_.push_back(n);
    if (pending_.empty() && n <= free_) {
      free_ -= n;
      return true;
    }
    free_ = 0;
    pending_.push_back(std::move(granted));
    changed_.notify_all();
    return false;
  }
  // The next refused ask's grant, once one is made; null once stopped, or
  // after kEventually.
  std::function<void()> nextAsk() {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, kEventually, [&] { return !pending_.empty() || stopped_; });
    if (pending_.empty()) return nullptr;
    auto granted = std::move(pending_.front());
    pending_.pop_front();
    return granted;
  }
  void stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    changed_.notify_all();
  }
  // Grants `granted` and every ask after it from another thread until
  // `fetch` ends; whether it did.
  bool grantUntilEnded(std::function<void()> granted, Started& fetch) {
    std::thread granter([&] {
      for (auto g = std::move(granted); g; g = nextAsk()) g();
    });
    const bool ended = fetch.ended();
    stop();
    granter.join();
    return ended;
  }
  // Every ask, in order.
  std::vector<std::size_t> asks() {
    std::lock_guard lock(mu_);
    return asks_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> pending_;
  std::vector<std::size_t> asks_;
  std::size_t free_;
  bool stopped_ = false;
};

// A response waits paused while its room is refused (its headers as its
// body), also for longer than the low-speed limit, and goes on, whole, once
// room is granted from another thread. Room is asked in pieces that grow
// with what has come, never beyond the declared length or the limit: a
// body that declares 16 MiB and sends little holds little.
TEST(HTTPFetchTest, ResponseWaitsForRoomAskedInPieces) {
  std::string big(300000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  std::string many;  // 5,000 header fields, about 59 KB
  for (int i = 0; i < 5000; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  TestOrigin origin([&](const std::string& head, int fd) {
    const std::string target = TargetOf(head);
    if (target == "/other") return TestOrigin::Answer(fd, "200 OK", "", "other");
    if (target == "/declared") return TestOrigin::Answer(fd, "200 OK", "", big);
    if (target == "/headers") return TestOrigin::Answer(fd, "200 OK", many, big.substr(0, 10));
    if (target == "/lying") {
      TestOrigin::Send(fd,
                       "HTTP/1.1 200 OK\r\nContent-Length: 16777216\r\n\r\n" + big.substr(0, 1000));
      return;
    }
    TestOrigin::Send(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + big);
  });
  // What the header fields cost (Headers and libcurl's copy): at least their
  // bytes, at most three times those and 96 bytes a field.
  const std::size_t fields = 3 * many.size() + 5000 * 96;
  const struct {
    const char* path;
    std::int64_t limit;
    std::size_t bytes;  // of the body kept
    std::size_t most;   // asked in all, at most
    std::size_t
        piece;  // the most one piece in hand costs: the room ahead may exceed its bound by it
  } kCases[] = {
      {"/declared", 0, 300000, 300000 + 4096, CURL_MAX_WRITE_SIZE},
      {"/undeclared", 0, 300000, 2 * 300000 + (32 << 10), CURL_MAX_WRITE_SIZE},
      {"/undeclared", 100000, 100001, 100001 + 4096, CURL_MAX_WRITE_SIZE},
      {"/lying", 0, 1000, 64 << 10, CURL_MAX_WRITE_SIZE},
      // After a pause, libcurl hands over the lines it read meanwhile at once.
      {"/headers", 0, 10, 2 * fields + (64 << 10), 3 * 16384 + 96 * 16384 / 10},
  };
  HTTPClient client;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto room = std::make_shared<RefusingRoom>();
    auto r = requestFor(origin.url(c.path));
    r.room = room;
    r.limit = c.limit;
    auto paused = startOn(client, std::move(r));
    auto granted = room->nextAsk();
    ASSERT_TRUE(granted);
    // The loop runs another exchange to its end meanwhile; this one waits.
    auto other = startOn(client, requestFor(origin.url("/other")));
    ASSERT_TRUE(other.ended());
    EXPECT_TRUE(other.result.get());
    EXPECT_NE(paused.result.wait_for(0s), std::future_status::ready);
    ASSERT_TRUE(room->grantUntilEnded(std::move(granted), paused));
    const auto res = paused.result.get();
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body.size(), c.bytes);
    EXPECT_TRUE(res->body == big.substr(0, c.bytes));
    EXPECT_EQ(res->bodyExceeded, c.limit > 0);
    EXPECT_EQ(res->bodyError.empty(), c.path != std::string_view("/lying")) << res->bodyError;
    const auto asks = room->asks();
    std::size_t held = 0;
    for (const std::size_t n : asks) {
      // The piece in hand, and never further ahead than what was held
      // already, or 64 KiB.
      EXPECT_LE(n, c.piece + std::max<std::size_t>(held, 64 << 10)) << "after " << held;
      held += n;
    }
    EXPECT_GE(held, c.bytes);
    EXPECT_LE(held, c.most);
    if (c.path == std::string_view("/headers")) {  // the fields were counted, and kept
      EXPECT_GE(held, many.size());
      EXPECT_EQ(res->headers.Get("X-H4999"), "v");
    }
    EXPECT_LT(asks.size(), 40u);  // in growing pieces, not one per piece that came
  }

  // Its body paused for room three times as long as the low-speed window
  // (the headers took the first 32 KiB), the body is not too slow: it goes
  // on once room is granted.
  ClientSettings settings;
  settings.lowSpeedTime = 2s;
  HTTPClient patient(settings);
  auto room = std::make_shared<RefusingRoom>(32 << 10);
  auto r = requestFor(origin.url("/declared"));
  r.room = room;
  auto paused = startOn(patient, std::move(r));
  auto granted = room->nextAsk();
  ASSERT_TRUE(granted);
  EXPECT_GE(room->asks().size(), 2u);  // the refused ask is the body's
  EXPECT_EQ(paused.result.wait_for(3 * settings.lowSpeedTime), std::future_status::timeout);
  ASSERT_TRUE(room->grantUntilEnded(std::move(granted), paused));
  const auto res = paused.result.get();
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->body.size(), big.size());
  EXPECT_TRUE(res->body == big);
  EXPECT_EQ(res->bodyError, "");
}

// Cancelled in each phase (the HEAD waiting for its answer, a redirect's
// hop, the body), through the handle or the request's cancellation, the
// exchange ends with the cancellation error and its connection is closed.
TEST(HTTPFetchTest, CancelEndsTheExchangeInEachPhase) {
  Events events;
  TestOrigin* self = nullptr;
  TestOrigin origin([&](const std::string& head, int fd) {
    const std::string target = TargetOf(head);
    if (target == "/redirect") return TestOrigin::Answer(fd, "302 Found", "Location: /hop\r\n", "");
    if (target.substr(0, 5) == "/body")
      TestOrigin::Send(
          fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(100000, 'x'));
    HoldUntilClosed(fd, *self, events, target);
  });
  self = &origin;
  // Grants every ask, and tells that the body has begun: the headers take
  // the first ask, well within 32 KiB.
  struct SeenRoom final : BodyRoom {
    Events* events;
    std::string name;
    std::size_t held = 0;
    bool ask(std::size_t n, std::function<void()>) override {
      held += n;
      if (held > (32 << 10)) events->raise("body:" + name);
      return true;
    }
  };
  static const struct {
    const char* method;
    const char* path;
    const char* held;  // the target held when the cancel comes
    bool byRequest;    // the request's cancellation rather than the handle
  } kCases[] = {
      {"HEAD", "/probe", "/probe", false},
      {"GET", "/redirect", "/hop", false},
      {"GET", "/body", "/body", false},
      {"GET", "/body-request", "/body-request", true},
  };
  ClientSettings settings;
  settings.headerTimeout = 10min;
  settings.exchangeTimeout = 10min;
  settings.lowSpeedTime = 10min;
  HTTPClient client(settings);
  for (const auto& c : kCases) {
    auto r = requestFor(origin.url(c.path), c.method);
    auto cancel = std::make_shared<imaging::Cancellation>();
    r.cancel = cancel;
    const bool body = std::string_view(c.path).substr(0, 5) == "/body";
    if (body) {
      auto room = std::make_shared<SeenRoom>();
      room->events = &events;
      room->name = c.path;
      r.room = room;
    }
    auto started = startOn(client, std::move(r));
    ASSERT_TRUE(events.wait(std::string(body ? "body:" : "held:") + c.held)) << c.path;
    if (c.byRequest)
      cancel->cancel();
    else
      started.handle.cancel();
    ASSERT_TRUE(started.ended()) << c.path;
    const auto res = started.result.get();
    ASSERT_FALSE(res) << c.path;
    EXPECT_EQ(res.error().message(),
              std::string(c.method == std::string_view("HEAD") ? "Head" : "Get") + " \"" +
                  origin.url(c.held) + "\": request cancelled");
    EXPECT_TRUE(events.wait(std::string("closed:") + c.held)) << c.path;
    started.handle.cancel();  // once ended, nothing
  }
}

// Beyond the bound on exchanges running at once, an exchange waits its
// turn, and a waiting one can be cancelled without ever being sent.
TEST(HTTPFetchTest, ExchangesBeyondTheBoundWaitTheirTurn) {
  std::mutex mu;
  std::condition_variable released;
  std::set<std::string> go;
  TestOrigin origin([&](const std::string& head, int fd) {
    const std::string target = TargetOf(head);
    if (target.substr(0, 5) == "/hold") {
      std::unique_lock lock(mu);
      released.wait(lock, [&] { return go.count(target) > 0; });
    }
    TestOrigin::Answer(fd, "200 OK", "", target);
  });
  const auto release = [&](const std::string& target) {
    std::lock_guard lock(mu);
    go.insert(target);
    released.notify_all();
  };
  ClientSettings settings;
  settings.maxInFlight = 2;
  HTTPClient client(settings);
  auto a = startOn(client, requestFor(origin.url("/hold/a")));
  auto b = startOn(client, requestFor(origin.url("/hold/b")));
  auto c = startOn(client, requestFor(origin.url("/c")));
  auto d = startOn(client, requestFor(origin.url("/d")));
  const auto until = std::chrono::steady_clock::now() + kEventually;
  while ((origin.heads().size() < 2 || client.waiting() < 2) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(client.waiting(), 2u);
  d.handle.cancel();
  ASSERT_TRUE(d.ended());
  const auto cancelled = d.result.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "Get \"" + origin.url("/d") + "\": request cancelled");
  EXPECT_EQ(origin.heads().size(), 2u);

  release("/hold/a");
  ASSERT_TRUE(a.ended());
  ASSERT_TRUE(c.ended());
  ASSERT_TRUE(c.result.get());
  EXPECT_NE(b.result.wait_for(0s), std::future_status::ready);
  const auto heads = origin.heads();
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(TargetOf(heads[2]), "/c");
  release("/hold/b");
  ASSERT_TRUE(b.ended());
  for (const auto& head : origin.heads()) EXPECT_NE(TargetOf(head), "/d");
}

// With every slot held by one address's fetches to one origin and a long
// line of them waiting, a fetch of a second address, or to a second origin,
// is the next to run.
TEST(HTTPFetchTest, WaitingExchangesServedFairly) {
  static const struct {
    const char* name;
    const char* client;
    bool otherOrigin;
  } kCases[] = {{"second address", "10.0.0.2", false}, {"second origin", "10.0.0.1", true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable released;
    std::set<std::string> go;
    const auto script = [&](const std::string& head, int fd) {
      const std::string target = TargetOf(head);
      if (target.starts_with("/hold")) {
        std::unique_lock lock(mu);
        released.wait_for(lock, kEventually, [&] { return go.count(target) > 0; });
      }
      TestOrigin::Answer(fd, "200 OK", "", target);
    };
    TestOrigin first(script), second(script);
    const auto release = [&](const std::string& target) {
      std::lock_guard lock(mu);
      go.insert(target);
      released.notify_all();
    };
    ClientSettings settings;
    settings.maxInFlight = 2;
    settings.headerTimeout = 10min;
    settings.exchangeTimeout = 10min;
    HTTPClient client(settings);
    const auto from = [](std::string address, FetchRequest r) {
      r.client = std::move(address);
      return r;
    };
    // Each step in place before the next: the holds running, the line
    // waiting, the other fetch waiting behind it.
    const auto until = std::chrono::steady_clock::now() + kEventually;
    const auto reach = [&](std::size_t heads, std::size_t waiting) {
      while ((first.heads().size() < heads || client.waiting() < waiting) &&
             std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
      return first.heads().size() == heads && client.waiting() == waiting;
    };
    std::vector<Started> line;
    line.push_back(startOn(client, from("10.0.0.1", requestFor(first.url("/hold/1")))));
    line.push_back(startOn(client, from("10.0.0.1", requestFor(first.url("/hold/2")))));
    ASSERT_TRUE(reach(2, 0));
    for (int i = 0; i < 6; ++i)
      line.push_back(startOn(client, from("10.0.0.1", requestFor(first.url("/line")))));
    ASSERT_TRUE(reach(2, 6));
    const TestOrigin& target = c.otherOrigin ? second : first;
    auto other = startOn(client, from(c.client, requestFor(target.url("/other"))));
    ASSERT_TRUE(reach(2, 7));

    release("/hold/1");
    ASSERT_TRUE(other.ended());
    const auto res = other.result.get();
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->body, "/other");
    // Nothing of the line ran before it.
    for (const auto& head : first.heads()) EXPECT_NE(TargetOf(head), "/line");
    release("/hold/2");
    for (auto& s : line) ASSERT_TRUE(s.ended());
  }
}

// The request's deadline bounds its exchange, the wait for its turn
// included: a fetch that never got a slot, and one whose origin never
// answers, both end with a timeout error soon after it, far before the
// client's own limits.
TEST(HTTPFetchTest, ExchangesEndAtTheRequestsDeadline) {
  TestOrigin* self = nullptr;
  TestOrigin origin([&](const std::string&, int) {
    self->Wait(3600 * 1000);  // headers never come
  });
  self = &origin;
  ClientSettings settings;
  settings.maxInFlight = 1;
  settings.headerTimeout = 10min;
  settings.exchangeTimeout = 10min;
  HTTPClient client(settings);
  const auto started = std::chrono::steady_clock::now();
  auto running = requestFor(origin.url("/running"));
  running.deadline = started + 1500ms;
  auto waiting = requestFor(origin.url("/waiting"));
  waiting.deadline = started + 500ms;
  auto first = startOn(client, std::move(running));
  auto second = startOn(client, std::move(waiting));
  for (auto* s : {&second, &first}) {
    ASSERT_TRUE(s->ended());
    const auto res = s->result.get();
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().message().find("timeout"), std::string::npos) << res.error().message();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  for (const auto& head : origin.heads()) EXPECT_EQ(TargetOf(head), "/running");
}

TEST(HTTPFetchTest, ContentLength) {
  static constexpr struct {
    std::string_view value;
    std::int64_t want;
  } kCases[] = {
      {"", 0},        {"0", 0},
      {"1234", 1234}, {"-1", 0},
      {"abc", 0},     {"12 3", 0},
      {"+5", 0},      {"99999999999999999999999", std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& c : kCases) {
    Headers h;
    if (!c.value.empty()) h.Set("content-length", std::string(c.value));
    EXPECT_EQ(contentLength(h), c.want) << c.value;
  }
}

}  // namespace
}  // namespace tessarind::sources
