/*
 * Tests the observer middleware. observe(metrics, next, logger) wraps a handler, gives the request
 * a stats record for the handler to fill and counts the request in flight. After the reply it
 * writes one access record at the level requestLevel picks from route and status, and reports to
 * RequestMetrics. ObserveOnce runs a wrapped handler once through a text logger and checks that
 * the stats pointer is cleared, while Attrs trims a record to its attributes and masks the varying
 * duration. The last test calls delivery.expect() on the writer, after which the record and
 * metrics wait until a delivery report arrives or the writer is destroyed.
 */
#include "service/application/observer.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "support/request.h"

namespace tessarind::service {
namespace {

using testing::MakeRequest;

// Successful requests on a health pattern log at debug, but "/healthz" does not count as one. For
// every route, 4xx maps to warn and 5xx to error, while 304 stays at info.
TEST(ObserveTest, RequestLevel) {
  static constexpr struct {
    std::string_view pattern;
    int status;
    int want;
  } kCases[] = {
      {"/resize", 200, kLevelInfo},
      {"/resize", 304, kLevelInfo},
      {"/resize", 400, kLevelWarn},
      {"/resize", 499, kLevelWarn},
      {"/resize", 500, kLevelError},
      {"/health", 200, kLevelDebug},
      {"/img/health", 204, kLevelDebug},
      {"/health", 404, kLevelWarn},
      {"/health", 503, kLevelError},
      {"/healthz", 200, kLevelInfo},
      {"", 200, kLevelInfo},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + std::to_string(c.status));
    Request r = MakeRequest("/x", std::string(c.pattern));
    EXPECT_EQ(requestLevel(r, c.status), c.want);
  }
}

// Counts what the observer reports.
class FakeMetrics : public RequestMetrics {
 public:
  // current tracks the net in-flight count, while entered counts only increments, so the abort
  // test can see two entries even though current returns to 0.
  void inFlight(int delta) override {
    current += delta;
    if (delta > 0) ++entered;
  }
  // Only the values from the latest call are kept.
  void observe(const Request&, int status_, std::chrono::duration<double> elapsed,
               const ImageStats& stats) override {
    ++observed;
    status = status_;
    seconds = elapsed.count();
    input = stats.Input;
  }
  int current = 0, entered = 0, observed = 0, status = 0;
  // Starting at -1 lets EXPECT_GE(seconds, 0) show that observe ran and passed a non-negative
  // elapsed time.
  double seconds = -1;
  std::string input;
};

struct Observed {
  std::string log;
  ResponseWriter w;
};

// The level defaults to debug so that every record is written, health records included.
Observed ObserveOnce(Handler next, Request r, std::string_view level = "debug",
                     RequestMetrics* metrics = nullptr) {
  Observed o;
  std::ostringstream out;
  Handler h = observe(metrics, std::move(next), NewLogger(out, "text", level));
  h(r, o.w);
  // The request here is this function's own copy, the same object the wrapped handler received.
  EXPECT_EQ(r.stats, nullptr) << "the record must not outlive the observer";
  o.log = out.str();
  return o;
}

// The key=value pairs of a text record after "msg=request ".
std::string Attrs(const std::string& line) {
  // 12 is the length of "msg=request ".
  const auto at = line.find("msg=request ");
  if (at == std::string::npos) return "<no record: " + line + ">";
  std::string rest = line.substr(at + 12);
  // Durations vary; cut the value.
  const auto d = rest.find("duration=");
  if (d != std::string::npos) {
    // The search stops at the next space or at the final newline, so the newline stays after
    // "duration=D".
    const auto end = rest.find_first_of(" \n", d);
    rest.replace(d, end - d, "duration=D");
  }
  return rest;
}

// With nothing written the status is 200; the last WriteHeader wins even after body bytes; bytes
// counts only body bytes. The image fields appear once stats are filled, and an unset output
// prints as "".
TEST(ObserveTest, RecordsStatusAndSize) {
  static const struct {
    std::string_view name;
    Handler handler;
    std::string_view attrs;
  } kCases[] = {
      {"nothing written", [](Request&, ResponseWriter&) {},
       "ip=192.0.2.7 method=GET uri=\"/resize?width=3\" proto=HTTP/1.1 route=/resize status=200 "
       "bytes=0 duration=D\n"},
      {"second status replaces the first",
       [](Request&, ResponseWriter& w) {
         w.WriteHeader(202);
         w.Write(std::string_view("abc"));
         w.WriteHeader(503);
       },
       "ip=192.0.2.7 method=GET uri=\"/resize?width=3\" proto=HTTP/1.1 route=/resize status=503 "
       "bytes=3 duration=D\n"},
      {"image opened, no reply yet",
       [](Request& r, ResponseWriter& w) {
         ASSERT_NE(r.stats, nullptr);
         r.stats->Input = "jpeg";
         r.stats->Bytes = 5000;
         // 1920 × 1080 = 2,073,600 pixels, which prints as 2.07 megapixels at two decimals.
         r.stats->Pixels = 1920.0 * 1080.0;
         w.WriteHeader(422);
       },
       "ip=192.0.2.7 method=GET uri=\"/resize?width=3\" proto=HTTP/1.1 route=/resize status=422 "
       "bytes=0 duration=D input=jpeg output=\"\" input_bytes=5000 input_megapixels=2.07\n"},
      {"megapixels round half away from zero",
       [](Request& r, ResponseWriter& w) {
         r.stats->Input = "png";
         r.stats->Output = "webp";
         r.stats->Bytes = 1;
         // 0.005 MP rounds to 0.01 rather than 0.00, so halves round away from zero.
         r.stats->Pixels = 5000;  // 0.005 MP
         w.Write(std::string_view("xy"));
       },
       "ip=192.0.2.7 method=GET uri=\"/resize?width=3\" proto=HTTP/1.1 route=/resize status=200 "
       "bytes=2 duration=D input=png output=webp input_bytes=1 input_megapixels=0.01\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Observed o = ObserveOnce(c.handler, MakeRequest("/resize?width=3", "/resize"));
    EXPECT_EQ(Attrs(o.log), c.attrs);
  }
}

// The port is cut from host:port, the brackets of an IPv6 host are kept, and a socket path is kept
// whole. An empty address prints as "". HEAD still records the 5 body bytes the handler wrote.
TEST(ObserveTest, ClientAddressAndHead) {
  static constexpr struct {
    std::string_view remote, ip;
  } kCases[] = {
      {"192.0.2.7:51234", "192.0.2.7"},
      {"[2001:db8::1]:443", "[2001:db8::1]"},
      {"/run/tessarind.sock", "/run/tessarind.sock"},
      {"", "\"\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.remote);
    Request r = MakeRequest("/resize");
    r.method = "HEAD";
    r.remoteAddr = std::string(c.remote);
    Observed o =
        ObserveOnce([](Request&, ResponseWriter& w) { w.Write(std::string_view("12345")); }, r);
    // The prefix length is 3 for "ip=", plus the address, plus 13 for " method=HEAD ".
    EXPECT_EQ(Attrs(o.log).substr(0, 3 + c.ip.size() + 13),
              "ip=" + std::string(c.ip) + " method=HEAD ");
    EXPECT_NE(o.log.find(" bytes=5 "), std::string::npos) << o.log;
  }
}

// A record is written only when requestLevel's result reaches the logger's threshold. An unknown
// level name silences even a 500.
TEST(ObserveTest, LevelFilter) {
  static constexpr struct {
    std::string_view level, pattern;
    int status;
    bool logged;
  } kCases[] = {
      {"info", "/health", 200, false},   {"debug", "/health", 200, true},
      {"info", "/resize", 200, true},    {"warning", "/resize", 399, false},
      {"warning", "/resize", 400, true}, {"error", "/resize", 499, false},
      {"error", "/resize", 500, true},   {"nonsense", "/resize", 500, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.level) + " " + std::string(c.pattern) + " " +
                 std::to_string(c.status));
    const int status = c.status;
    Observed o = ObserveOnce([status](Request&, ResponseWriter& w) { w.WriteHeader(status); },
                             MakeRequest("/x", std::string(c.pattern)), c.level);
    EXPECT_EQ(!o.log.empty(), c.logged) << o.log;
    if (c.logged) {
      EXPECT_NE(o.log.find(" level=" + levelName(requestLevel(
                                           MakeRequest("/x", std::string(c.pattern)), status))),
                std::string::npos);
    }
  }
}

TEST(ObserveTest, MetricsAndAborts) {
  FakeMetrics m;
  Request r = MakeRequest("/resize");
  Observed o = ObserveOnce(
      [&m](Request& req, ResponseWriter& w) {
        // A count of 1 here shows that the in-flight increment happens before the handler runs.
        EXPECT_EQ(m.current, 1);
        req.stats->Input = "gif";
        w.WriteHeader(201);
      },
      r, "info", &m);
  EXPECT_EQ(m.current, 0);
  EXPECT_EQ(m.observed, 1);
  EXPECT_EQ(m.status, 201);
  EXPECT_GE(m.seconds, 0);
  EXPECT_EQ(m.input, "gif");
  EXPECT_NE(o.log.find("status=201"), std::string::npos);

  // An aborted request leaves the in-flight count balanced and reports nothing.
  std::ostringstream out;
  // A common logger at debug would print any record, so empty output proves that a throwing
  // handler produces no record.
  Handler h = observe(
      &m, [](Request&, ResponseWriter&) { throw std::runtime_error("abort"); },
      NewLogger(out, "common", "debug"));
  Request aborted = MakeRequest("/resize");
  ResponseWriter w;
  EXPECT_THROW(h(aborted, w), std::runtime_error);
  EXPECT_EQ(m.current, 0);
  // One entry is counted per request, and the throw still undoes its increment.
  EXPECT_EQ(m.entered, 2);
  EXPECT_EQ(m.observed, 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(aborted.stats, nullptr);
}

// With a server that reports what became of the reply, the record waits for
// that report: a reply written keeps the handler's status and size; a client
// gone first (also with the writer dropped unreported, or the body never
// come) gives 499 and no bytes; a stream reset for a malformed body gives 400
// and no bytes. The request counts in flight until then, and the record
// needs nothing of it by then.
TEST(ObserveTest, RecordsWhatBecameOfTheReply) {
  // A staged handler is wrapped by withBody and runs only from afterBody, once the body has
  // arrived.
  static constexpr struct {
    const char* name;
    bool staged;                     // the handler waits for the body
    bool bodyCame;                   // and its stage ran
    std::optional<Delivery> report;  // none: the writer is dropped unreported
    int status;
    int bytes;
  } kCases[] = {
      {"written", false, false, Delivery::kWritten, 201, 3},
      {"written after the body", true, true, Delivery::kWritten, 201, 3},
      {"unsendable", false, false, Delivery::kUnsendable, 201, 3},
      {"client gone", false, false, Delivery::kClientGone, 499, 0},
      {"dropped unreported", true, true, std::nullopt, 499, 0},
      {"the body never came", true, false, std::nullopt, 499, 0},
      {"malformed body", true, false, Delivery::kMalformed, 400, 0},
  };
  const Handler reply = [](Request&, ResponseWriter& w) {
    w.WriteHeader(201);
    w.Write(std::string_view("abc"));
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeMetrics m;
    std::ostringstream out;
    Handler h = observe(&m, c.staged ? withBody(reply) : reply, NewLogger(out, "text", "debug"));
    auto r = std::make_unique<Request>(MakeRequest("/resize?width=3", "/resize"));
    r->bodyPending = c.staged;
    auto w = std::make_unique<ResponseWriter>();
    // After expect(), the observer holds back the record and metrics until the delivery is
    // reported or the writer is destroyed.
    w->delivery.expect();
    h(*r, *w);
    if (c.bodyCame) {
      r->bodyPending = false;
      // exchange clears afterBody before it is called, so the stage runs once and the writer no
      // longer holds it.
      std::exchange(w->afterBody, nullptr)(*r, *w);
    }
    // The request is destroyed before any report arrives, so the record must be built without it.
    r.reset();
    // While the report is awaited, the request is still in flight and nothing has been logged or
    // observed.
    EXPECT_EQ(m.current, 1);
    EXPECT_EQ(m.observed, 0);
    EXPECT_EQ(out.str(), "");
    // With no report, destroying the writer alone ends the wait and is treated as the client being
    // gone, giving 499 and 0 bytes. An unsendable report keeps the handler's 201 and 3 bytes.
    if (c.report) w->delivery.report(*c.report);
    w.reset();
    EXPECT_EQ(m.current, 0);
    EXPECT_EQ(m.observed, 1);
    EXPECT_EQ(m.status, c.status);
    const std::string want =
        " status=" + std::to_string(c.status) + " bytes=" + std::to_string(c.bytes) + " ";
    EXPECT_NE(out.str().find(want), std::string::npos) << out.str();
  }

  // A stage after the body that throws leaves the request unrecorded, also
  // once its writer goes.
  FakeMetrics m;
  std::ostringstream out;
  Handler h =
      observe(&m, withBody([](Request&, ResponseWriter&) { throw std::runtime_error("abort"); }),
              NewLogger(out, "text", "debug"));
  Request r = MakeRequest("/resize");
  r.bodyPending = true;
  auto w = std::make_unique<ResponseWriter>();
  w->delivery.expect();
  h(r, *w);
  r.bodyPending = false;
  EXPECT_THROW(std::exchange(w->afterBody, nullptr)(r, *w), std::runtime_error);
  // Even after the writer is gone, the request whose stage threw leaves the in-flight count at 0
  // and is never observed.
  w.reset();
  EXPECT_EQ(m.current, 0);
  EXPECT_EQ(m.observed, 0);
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace tessarind::service
