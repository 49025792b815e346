/*
 * Tests the rate limiter, which admits or refuses each request from a per-method token bucket. The
 * first tests call Admit directly with fixed time points, so refill is exact. The socket tests
 * start a TestServer whose options set the rate (Concurrency) and the Burst, and read the
 * X-RateLimit headers and statuses it sends back. ceilSeconds is checked on its own for rounding
 * and saturation.
 */
#include "service/middleware/throttle.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "service/application/routes.h"
#include "service/application/service_server.h"
#include "service/owned_image_routes.h"
#include "service/test_server.h"
#include "service/transport/server.h"
#include "sources/image_sources.h"
#include "support/http_client.h"
#include "support/request.h"

namespace tessarind::service {
namespace {

using namespace std::chrono_literals;
using Clock = TokenBucket::Clock;
using testhttp::Response;

// A fixed instant away from the clock's epoch; tests move time only by adding to it, never by
// reading the clock.
const Clock::time_point t0 = Clock::time_point{} + 1000s;

// Keeps the writer next to the decision so a test can inspect the headers, status and body that
// Admit left on it.
struct Seen {
  bool admitted;
  ResponseWriter w;
};

// Builds a /resize request with the given method and a writer that already carries Content-Length,
// then asks the limiter at time t.
Seen admit(RateLimiter& l, Clock::time_point t, const std::string& method = "GET") {
  Request r = testing::MakeRequest("/resize", "/resize");
  r.method = method;
  Seen s{false, {}};
  s.w.Header().Set("Content-Length", "12");  // set by an earlier step; a 429 drops it
  s.admitted = l.Admit(r, s.w, t);
  return s;
}

// Rate 10 per second with burst 100 gives a bucket of 101 tokens.
TEST(RateLimiterTest, HeadersOfTheFirstRequestAndOfTheFirstRefused) {
  RateLimiter l(10, 100);
  const Seen first = admit(l, t0);
  EXPECT_TRUE(first.admitted);
  // The limit header is the burst plus one: 100 + 1 = 101.
  EXPECT_EQ(first.w.Header().Get("X-RateLimit-Limit"), "101");
  EXPECT_EQ(first.w.Header().Get("X-RateLimit-Remaining"), "100");
  // One spent token returns in 0.1 s at 10 per second, which rounds up to a whole second, 1.
  EXPECT_EQ(first.w.Header().Get("X-RateLimit-Reset"), "1");
  EXPECT_FALSE(first.w.Header().Has("Retry-After"));
  // An admitted request leaves the writer unwritten and keeps the Content-Length set before it.
  EXPECT_FALSE(first.w.wroteHeader());
  EXPECT_EQ(first.w.Header().Get("Content-Length"), "12");

  // One millisecond later the other 100 tokens are spent, emptying the bucket apart from the 0.01
  // token refilled meanwhile.
  for (int i = 2; i <= 101; ++i) ASSERT_TRUE(admit(l, t0 + 1ms).admitted) << i;
  // Refused twice: a refusal costs no token, so both see the same count.
  for (int i = 0; i < 2; ++i) {
    // At t0+2ms about 0.02 tokens are left, less than one, so the request is refused.
    const Seen refused = admit(l, t0 + 2ms);
    EXPECT_FALSE(refused.admitted);
    EXPECT_EQ(refused.w.status(), 429);
    EXPECT_EQ(refused.w.body(), "limit exceeded\n");
    const Headers& h = refused.w.Header();
    EXPECT_EQ(h.Get("X-RateLimit-Limit"), "101");
    EXPECT_EQ(h.Get("X-RateLimit-Remaining"), "0");
    // About 100.98 tokens are missing; at 10 per second that takes about 10.1 s, rounded up to 11.
    // The next whole token is under 0.1 s away, so Retry-After is 1.
    EXPECT_EQ(h.Get("X-RateLimit-Reset"), "11");
    EXPECT_EQ(h.Get("Retry-After"), "1");
    EXPECT_EQ(h.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(h.Get("X-Content-Type-Options"), "nosniff");
    // The refusal removes the Content-Length set earlier, because it writes its own body.
    EXPECT_FALSE(h.Has("Content-Length"));
  }
  // A tenth of a second later one token is back.
  EXPECT_TRUE(admit(l, t0 + 1ms + 100ms).admitted);
  // At the same instant the bucket is back below one token.
  EXPECT_FALSE(admit(l, t0 + 1ms + 100ms).admitted);
}

// A bucket of one token per method: spending GET's token leaves HEAD and POST untouched.
TEST(RateLimiterTest, EachMethodHasItsOwnBucket) {
  RateLimiter l(1, 0);
  EXPECT_TRUE(admit(l, t0, "GET").admitted);
  EXPECT_FALSE(admit(l, t0, "GET").admitted);
  EXPECT_TRUE(admit(l, t0, "HEAD").admitted);
  EXPECT_TRUE(admit(l, t0, "POST").admitted);
  EXPECT_FALSE(admit(l, t0, "POST").admitted);
}

// Positive fractions round up. Zero, negatives and NaN give 0. Anything at or above 2^63 saturates
// to the largest int64.
TEST(CeilSecondsTest, RoundsUpAndSaturates) {
  constexpr auto most = std::numeric_limits<std::int64_t>::max();
  const std::pair<double, std::int64_t> cases[] = {
      {0.1, 1},
      {1.0, 1},
      {10.1, 11},
      {0.0, 0},
      {-5.0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
      {9223372036854775808.0, most},
      {std::numeric_limits<double>::infinity(), most},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ceilSeconds(in), want) << in;
}

// ---- over sockets: the real route table with the throttle on ----

class ThrottleRouteTest : public ::testing::Test {
 protected:
  // Starts a server with the real route table, using concurrency as the refill rate per second and
  // burst as the extra tokens.
  void Start(std::int64_t concurrency, std::int64_t burst) {
    ServerOptions o;
    o.Concurrency = concurrency;
    o.Burst = burst;
    sources::SourceConfig config;
    config.MaxAllowedSize = o.MaxAllowedSize;
    sources::ImageSources sources(config);
    // Destroys any earlier server before a new one is built, so a test may call Start once per
    // case.
    server_.reset();
    ServiceHandlers handlers;
    // These routes answer with their matched pattern, so a test sees which route ran without the
    // real controllers.
    handlers.index = handlers.form =
        handlers.health = [](Request& r, ResponseWriter& w) { w.Write(r.pattern); };
    handlers.image = ownedImageRoutes(o, std::move(sources));
    server_ = std::make_unique<TestServer>(Staged{}, NewServerMux(o, std::move(handlers)),
                                           serverSettings(o, 2, {}));
  }
  // Opens a fresh connection per request; head tells Read not to expect a body.
  Response Send(const std::string& raw, bool head = false) {
    auto c = server_->Connect();
    EXPECT_TRUE(c.Send(raw));
    return c.Read(head);
  }
  Response Get(const std::string& target) { return Send(testhttp::get(target)); }

  std::unique_ptr<TestServer> server_;
};

// Concurrency 0 turns the throttle off, so no rate-limit header is sent even with a burst set.
TEST_F(ThrottleRouteTest, OffByDefault) {
  Start(0, 100);
  const Response res = Get("/health");
  EXPECT_EQ(res.status, 200);
  EXPECT_FALSE(res.has("x-ratelimit-limit"));
  EXPECT_FALSE(res.has("x-ratelimit-remaining"));
  EXPECT_FALSE(res.has("x-ratelimit-reset"));
}

// The first two requests of one route under extreme settings: what the
// headers say, and nothing overflows on the way.
TEST_F(ThrottleRouteTest, ExtremeSettings) {
  // Bounds of int64, used as the rate and the burst of the cases below.
  constexpr auto most = std::numeric_limits<std::int64_t>::max();
  constexpr auto least = std::numeric_limits<std::int64_t>::min();
  struct Answer {
    int status;
    const char* limit;
    const char* remaining;
    const char* reset;
    // An empty string here means the header is expected to be absent.
    const char* retryAfter;  // "" when absent
  };
  struct Case {
    std::int64_t concurrency;
    std::int64_t burst;
    Answer first;
    Answer second;
  };
  // A bucket below one token admits nothing, and its Retry-After saturates at the largest int64.
  const Answer never{429, "0", "0", "0", "9223372036854775807"};
  // At the largest rate, the second request finds its token already back. At burst least, the
  // limit is least + 1. A burst of most becomes 2^63 once held as a double.
  const Case cases[] = {
      {1, 100, {200, "101", "100", "1", ""}, {200, "101", "99", "2", ""}},
      {most, 100, {200, "101", "100", "1", ""}, {200, "101", "100", "1", ""}},
      {1, 0, {200, "1", "0", "1", ""}, {429, "1", "0", "1", "1"}},
      {most, 0, {200, "1", "0", "1", ""}, {200, "1", "0", "1", ""}},
      {1, -1, never, never},
      {most, -1, never, never},
      {1,
       least,
       {429, "-9223372036854775807", "0", "0", "9223372036854775807"},
       {429, "-9223372036854775807", "0", "0", "9223372036854775807"}},
      // A bucket of 2^63 tokens: one less is the same number in double precision.
      {1,
       most,
       {200, "9223372036854775808", "9223372036854775808", "0", ""},
       {200, "9223372036854775808", "9223372036854775808", "0", ""}},
      {most,
       most,
       {200, "9223372036854775808", "9223372036854775808", "0", ""},
       {200, "9223372036854775808", "9223372036854775808", "0", ""}},
  };
  // Each case restarts the server, so its buckets start full.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.concurrency) + " per second, burst " + std::to_string(c.burst));
    Start(c.concurrency, c.burst);
    // The first request shows the full bucket; the second shows whether one token was spent.
    for (const Answer* want : {&c.first, &c.second}) {
      const Response res = Get("/health");
      EXPECT_EQ(res.status, want->status) << res.body;
      EXPECT_EQ(res.header("x-ratelimit-limit"), want->limit);
      EXPECT_EQ(res.header("x-ratelimit-remaining"), want->remaining);
      EXPECT_EQ(res.header("x-ratelimit-reset"), want->reset);
      EXPECT_EQ(res.header("retry-after"), want->retryAfter);
      if (want->status == 429) {
        EXPECT_EQ(res.body, "limit exceeded\n");
        EXPECT_EQ(res.header("content-type"), "text/plain; charset=utf-8");
      }
    }
  }
}

// With room for one request per route and method, each route and method
// still admits its first; the headers stay on an error answered later.
TEST_F(ThrottleRouteTest, BucketsPerRouteAndMethod) {
  // Rate 1 with burst 0 gives every route and method a bucket of one token.
  Start(1, 0);
  EXPECT_EQ(Get("/health").status, 200);
  EXPECT_EQ(Get("/health").status, 429);
  // HEAD on the same route draws from its own bucket.
  EXPECT_EQ(Send("HEAD /health HTTP/1.1\r\nHost: t\r\n\r\n", true).status, 200);
  EXPECT_EQ(Get("/form").status, 200);
  // The throttle admits this POST and the image controller then answers 406, but the rate-limit
  // headers set on admission stay on the error.
  const Response post =
      Send("POST /resize?width=10 HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(post.status, 406) << post.body;
  EXPECT_EQ(post.header("x-ratelimit-limit"), "1");
  EXPECT_EQ(post.header("x-ratelimit-remaining"), "0");
  EXPECT_EQ(post.header("x-ratelimit-reset"), "1");
  // POST on /fit has its own bucket, so it is admitted and also answered 406.
  const Response again =
      Send("POST /fit?width=10&height=10 HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(again.status, 406) << again.body;
  // The first POST /resize spent its token even though it ended in an error, so a repeat is
  // refused.
  EXPECT_EQ(
      Send("POST /resize?width=10 HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc").status,
      429);
}

// Many clients at once on one route share its bucket: they are admitted
// the burst plus one, and no more than the time taken refills.
TEST_F(ThrottleRouteTest, ConcurrentClientsShareTheBucket) {
  // A bucket of 10 tokens is a burst of 9 at 1 per second.
  constexpr int kCapacity = 10;  // -burst 9
  constexpr int kClients = 8;
  constexpr int kEach = 10;
  Start(1, kCapacity - 1);
  // other counts any status that is neither 200 nor 429.
  std::atomic<int> admitted{0}, refused{0}, other{0};
  // Start time, used to bound how many tokens could have refilled during the run.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      auto c = server_->Connect();
      for (int j = 0; j < kEach; ++j) {
        // Stops this client early if the server closes the connection.
        if (!c.Send(testhttp::get("/health"))) break;
        const int status = c.Read().status;
        // Counts the answer into the counter its status selects.
        ++(status == 200 ? admitted : status == 429 ? refused : other);
      }
    });
  }
  for (auto& t : clients) t.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(other.load(), 0);
  // Every request sent got an answer.
  EXPECT_EQ(admitted.load() + refused.load(), kClients * kEach);
  EXPECT_GE(admitted.load(), kCapacity);
  // At 1 per second, at most one extra token per elapsed whole second can have been refilled.
  EXPECT_LE(admitted.load(), kCapacity + static_cast<int>(elapsed)) << elapsed << " s";
}

}  // namespace
}  // namespace tessarind::service
