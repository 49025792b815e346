/*
 * Tests the service's logging: level parsing and naming, the common, text and JSON record formats,
 * RFC 3339 stamps in the process's time zone, the process log before and after a default logger is
 * set, the level chosen for a request, redaction of a "key" query parameter, image stats, and the
 * observe middleware that wraps a handler to write one record and report metrics per request. At
 * fixes the clock at one known instant, and SetZone changes TZ for the whole test program, so
 * tests that compare times set the zone first. ObserveOnce runs a handler through observe with a
 * text logger, and Attrs trims its record to comparable attributes.
 */
#include "service/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <stdexcept>

#include "imaging/source.h"
#include "support/fixtures.h"
#include "support/stderr_capture.h"

namespace tessarind::service {
namespace {

using std::chrono::system_clock;

// 2009-11-10 23:00:00 UTC plus `nanos`.
system_clock::time_point At(long nanos = 0) {
  return system_clock::from_time_t(1257894000) + std::chrono::nanoseconds(nanos);
}

// tzset is needed so that local-time conversions in this process see the new TZ; the zone stays
// set for every later test in the program.
void SetZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// Splits the target at its first '?': with no '?' the whole target is the path and rawQuery stays
// empty, and "?key=1" gives an empty path, which logURI writes as "/".
Request MakeRequest(std::string target, std::string pattern = "/resize") {
  Request r;
  r.method = "GET";
  r.target = std::move(target);
  const auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = r.target.substr(q + 1);
  r.proto = "HTTP/1.1";
  r.remoteAddr = "192.0.2.7:51234";
  r.pattern = std::move(pattern);
  return r;
}

TEST(LogTest, ParseLogLevel) {
  // Matching ignores case and accepts "warning" for warn; anything else, including surrounding
  // spaces or the empty name, maps to 1024, above error (8), so no record passes.
  static constexpr struct { std::string_view name; int want; } kCases[] = {
      {"debug", -4}, {"DEBUG", -4}, {"Info", 0}, {"warn", 4}, {"warning", 4},
      {"WARNING", 4}, {"error", 8}, {"", 1024}, {"verbose", 1024}, {" info", 1024},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseLogLevel(c.name), c.want);
  }
  EXPECT_EQ(levelName(kLevelDebug), "DEBUG");
  EXPECT_EQ(levelName(kLevelWarn), "WARN");
  // A level between named ones is printed as an offset from the named level below it: 2 is INFO+2.
  EXPECT_EQ(levelName(2), "INFO+2");
}

TEST(LogTest, CommonLine) {
  std::ostringstream out;
  auto h = std::make_shared<commonHandler>(out, kLevelInfo);
  EXPECT_FALSE(h->Enabled(kLevelDebug));
  EXPECT_TRUE(h->Enabled(kLevelInfo));
  // The common handler drops attributes and groups, so both return the same handler.
  EXPECT_EQ(h->WithAttrs({}).get(), h.get());
  EXPECT_EQ(h->WithGroup("g").get(), h.get());
  // Local time elsewhere must not leak into the UTC stamp.
  SetZone("<+0530>-5:30");
  // Only ip, method, uri, proto, status, bytes and duration reach the line; level, route and input
  // do not, the 999 ms fraction is cut, and duration 0.00126 prints as 0.0013.
  h->Handle(LogRecord{At(999'000'000), kLevelWarn, "request",
                      {{"ip", std::string("192.0.2.7")},
                       {"method", std::string("GET")},
                       {"uri", std::string("/resize?width=300")},
                       {"proto", std::string("HTTP/1.1")},
                       {"route", std::string("/resize")},
                       {"status", std::int64_t{404}},
                       {"bytes", std::int64_t{1234}},
                       {"duration", 0.00126},
                       {"input", std::string("jpeg")}}});
  EXPECT_EQ(out.str(),
            "192.0.2.7 - - [10/Nov/2009 23:00:00] \"GET /resize?width=300 HTTP/1.1\" 404 1234 "
            "0.0013\n");
}

TEST(LogTest, TextAndJsonRecords) {
  SetZone("UTC");
  const LogRecord record{At(500'000'000), kLevelInfo, "request",
                         {{"ip", std::string("::1")},
                          {"uri", std::string("/a b")},
                          {"empty", std::string()},
                          {"eq", std::string("a=b")},
                          {"quote", std::string("say \"hi\"")},
                          {"ctl", std::string("a\nb\x01")},
                          {"utf8", std::string("gr\xC3\xBC\xC3\x9F")},
                          {"status", std::int64_t{200}},
                          {"duration", 0.25}}};
  std::ostringstream text, json;
  // handler().Handle writes the record without the logger's level check.
  NewLogger(text, "text", "info").handler().Handle(record);
  NewLogger(json, "json", "info").handler().Handle(record);
  EXPECT_EQ(text.str(),
            "time=2009-11-10T23:00:00.500Z level=INFO msg=request ip=::1 uri=\"/a b\" empty=\"\" "
            "eq=\"a=b\" quote=\"say \\\"hi\\\"\" ctl=\"a\\nb\\x01\" utf8=gr\xC3\xBC\xC3\x9F "
            "status=200 duration=0.25\n");
  // JSON trims the stamp's trailing zeros (.5) where text keeps three digits (.500).
  EXPECT_EQ(json.str(),
            "{\"time\":\"2009-11-10T23:00:00.5Z\",\"level\":\"INFO\",\"msg\":\"request\","
            "\"ip\":\"::1\",\"uri\":\"/a b\",\"empty\":\"\",\"eq\":\"a=b\",\"quote\":\"say "
            "\\\"hi\\\"\",\"ctl\":\"a\\nb\\u0001\",\"utf8\":\"gr\xC3\xBC\xC3\x9F\","
            "\"status\":200,\"duration\":0.25}\n");
}

TEST(LogTest, RFC3339LocalTime) {
  // With millis the fraction always has three digits; without, trailing zeros are dropped and a
  // zero fraction vanishes. POSIX TZ signs are inverted, so "<-07>7" is -07:00 and 23:00 UTC reads
  // 16:00.
  static constexpr struct {
    const char* zone;
    long nanos;
    std::string_view millis, nano;
  } kCases[] = {
      {"UTC", 0, "2009-11-10T23:00:00.000Z", "2009-11-10T23:00:00Z"},
      {"UTC", 123456789, "2009-11-10T23:00:00.123Z", "2009-11-10T23:00:00.123456789Z"},
      {"UTC", 120000000, "2009-11-10T23:00:00.120Z", "2009-11-10T23:00:00.12Z"},
      {"<+0230>-2:30", 1000, "2009-11-11T01:30:00.000+02:30", "2009-11-11T01:30:00.000001+02:30"},
      {"<-07>7", 0, "2009-11-10T16:00:00.000-07:00", "2009-11-10T16:00:00-07:00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.nanos));
    SetZone(c.zone);
    EXPECT_EQ(formatRFC3339(At(c.nanos), true), c.millis);
    EXPECT_EQ(formatRFC3339(At(c.nanos), false), c.nano);
  }
}

TEST(LogTest, UnknownLevelSilencesAccessLog) {
  for (std::string_view format : {"common", "text", "json"}) {
    SCOPED_TRACE(format);
    std::ostringstream out;
    // "loud" is an unknown level, so even error records are dropped in every format.
    Logger logger = NewLogger(out, format, "loud");
    EXPECT_FALSE(logger.Enabled(kLevelError));
    logger.Log(kLevelError, "request");
    EXPECT_EQ(out.str(), "");
  }
}

// Before a default logger is set, ProcessLog writes plain stamped lines to stderr and drops one
// trailing newline; a default logger in common format keeps that behaviour and writes nothing to
// its own stream.
TEST(LogTest, ProcessLogPlainUntilSwitched) {
  testing::StderrCapture capture;
  ProcessLog("first message\n");
  ProcessLog("second");
  std::ostringstream ignored;
  SetDefaultLogger(ignored, "common", "debug");  // "common" keeps the plain lines
  ProcessLog("third");
  const std::string err = capture.Finish();
  EXPECT_EQ(ignored.str(), "");
  // YYYY/MM/DD HH:MM:SS message
  std::istringstream lines(err);
  std::string line;
  for (std::string_view want : {"first message", "second", "third"}) {
    ASSERT_TRUE(std::getline(lines, line));
    // 20 is the 19-character "YYYY/MM/DD HH:MM:SS" stamp plus one space; '/' sits at 4 and 7 and
    // the first ':' at 13.
    ASSERT_EQ(line.size(), 20 + want.size()) << line;
    EXPECT_EQ(line[4], '/');
    EXPECT_EQ(line[7], '/');
    EXPECT_EQ(line[13], ':');
    EXPECT_EQ(line.substr(20), want);
  }
  // "first message\n" yields one line, not an extra empty one.
  EXPECT_FALSE(std::getline(lines, line));
}

TEST(LogTest, ProcessLogAsRecords) {
  SetZone("UTC");
  std::ostringstream out;
  // With a JSON default logger, process messages become INFO records even though the logger's
  // level is error, and their trailing newline is removed.
  SetDefaultLogger(out, "json", "error");  // records at info whatever the level
  ProcessLog("Graceful shutdown\n");
  const std::string s = out.str();
  EXPECT_NE(s.find("\"level\":\"INFO\",\"msg\":\"Graceful shutdown\"}\n"), std::string::npos) << s;
  EXPECT_EQ(s.find("\\n"), std::string::npos) << s;
}

TEST(LogTest, RequestLevel) {
  // 5xx maps to error and 4xx to warn, others to info; the /health and /img/health patterns log
  // 200 and 204 at debug, while /healthz does not get that treatment.
  static constexpr struct { std::string_view pattern; int status; int want; } kCases[] = {
      {"/resize", 200, kLevelInfo},   {"/resize", 304, kLevelInfo},
      {"/resize", 400, kLevelWarn},   {"/resize", 499, kLevelWarn},
      {"/resize", 500, kLevelError},  {"/health", 200, kLevelDebug},
      {"/img/health", 204, kLevelDebug}, {"/health", 404, kLevelWarn},
      {"/health", 503, kLevelError},  {"/healthz", 200, kLevelInfo},
      {"", 200, kLevelInfo},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " " + std::to_string(c.status));
    Request r = MakeRequest("/x", std::string(c.pattern));
    EXPECT_EQ(requestLevel(r, c.status), c.want);
  }
}

TEST(LogTest, LogURIRedactsKey) {
  // With no parameter named exactly "key" the target is returned untouched; otherwise the query is
  // decoded, key collapses to one REDACTED pair, names are sorted, and values are re-encoded (%20
  // becomes +, %2B stays).
  static constexpr struct { std::string_view target, want; } kCases[] = {
      // Without "key" the target is kept byte for byte.
      {"/resize?width=300&b=%41+x&a", "/resize?width=300&b=%41+x&a"},
      {"/resize?keys=1&monkey=2", "/resize?keys=1&monkey=2"},
      {"/resize", "/resize"},
      {"/resize?width=300&key=secret", "/resize?key=REDACTED&width=300"},
      {"/resize?key=", "/resize?key=REDACTED"},
      {"/resize?key", "/resize?key=REDACTED"},
      {"/resize?key=a&key=b&z=1%202&a=x%2By", "/resize?a=x%2By&key=REDACTED&z=1+2"},
      // Undecodable and ";" pairs are dropped once the query is re-encoded.
      {"/resize?bad=%zz&key=a&c=1;d=2&url=http://x/y?q", "/resize?key=REDACTED&url=http%3A%2F%2Fx%2Fy%3Fq"},
      {"/a%20b/c?key=1", "/a%20b/c?key=REDACTED"},
      {"?key=1", "/?key=REDACTED"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    Request r = MakeRequest(std::string(c.target));
    // MakeRequest copies the raw target into path, so the decoded path is set here; the expected
    // output shows logURI escapes it again.
    if (r.path.find("%20") != std::string::npos) r.path = "/a b/c";
    const Request before = r;
    EXPECT_EQ(logURI(r), c.want);
    // logURI must not alter the request's rawQuery.
    EXPECT_EQ(r.rawQuery, before.rawQuery);
  }
}

TEST(LogTest, ImageStatsFromSource) {
  testing::ImageRef image = testing::Pattern(30, 20);
  std::string png = testing::Encode(image.get(), ".png");
  auto source = imaging::NewSource(png);
  ASSERT_TRUE(source.has_value());
  imageStats s;
  s.setInput(*source, png.size());
  // Closing the source before the checks shows the stats keep their values without the source.
  source->Close();
  EXPECT_EQ(s.Input, "png");
  EXPECT_EQ(s.Bytes, static_cast<std::int64_t>(png.size()));
  // Pixels is width times height: 30 × 20 = 600.
  EXPECT_EQ(s.Pixels, 600.0);
  EXPECT_EQ(s.Output, "");

  // Only exact MIME types map to a name; a parameter such as "; q=1" gives "unknown".
  static constexpr struct { std::string_view mime, want; } kOutputs[] = {
      {"application/json", "json"}, {"image/webp", "webp"}, {"image/jpeg", "jpeg"},
      {"text/plain", "unknown"}, {"image/webp; q=1", "unknown"},
  };
  for (const auto& c : kOutputs) {
    SCOPED_TRACE(c.mime);
    s.setOutput(c.mime);
    EXPECT_EQ(s.Output, c.want);
  }
}

// Counts what the observer reports.
class FakeMetrics : public RequestMetrics {
 public:
  // current is the net in-flight count; entered counts only increments, so one finished and one
  // aborted request give 2.
  void inFlight(int delta) override {
    current += delta;
    if (delta > 0) ++entered;
  }
  void observe(const Request&, int status_, std::chrono::duration<double> elapsed,
               const imageStats& stats) override {
    ++observed;
    status = status_;
    seconds = elapsed.count();
    input = stats.Input;
  }
  int current = 0, entered = 0, observed = 0, status = 0;
  double seconds = -1;
  std::string input;
};

struct Observed {
  std::string log;
  ResponseWriter w;
};

// r is taken by value; observe installs a stats record on it for the handler and must clear it
// before returning.
Observed ObserveOnce(Handler next, Request r, std::string_view level = "debug",
             RequestMetrics* metrics = nullptr) {
  SetZone("UTC");
  Observed o;
  std::ostringstream out;
  Handler h = observe(metrics, std::move(next), NewLogger(out, "text", level));
  h(r, o.w);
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
    // The duration ends at the next space or at the line's newline, whichever follows it.
    const auto end = rest.find_first_of(" \n", d);
    rest.replace(d, end - d, "duration=D");
  }
  return rest;
}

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
         r.stats->Pixels = 5000;  // 0.005 MP
         w.Write(std::string_view("xy"));
       },
       "ip=192.0.2.7 method=GET uri=\"/resize?width=3\" proto=HTTP/1.1 route=/resize status=200 "
       "bytes=2 duration=D input=png output=webp input_bytes=1 input_megapixels=0.01\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Observed o = ObserveOnce(c.handler, MakeRequest("/resize?width=3"));
    EXPECT_EQ(Attrs(o.log), c.attrs);
  }
}

TEST(ObserveTest, ClientAddressAndHead) {
  // The port is dropped from the address, IPv6 brackets stay, a socket path is kept whole and an
  // empty address is quoted; bytes are counted for HEAD too.
  static constexpr struct { std::string_view remote, ip; } kCases[] = {
      {"192.0.2.7:51234", "192.0.2.7"}, {"[2001:db8::1]:443", "[2001:db8::1]"},
      {"/run/tessarind.sock", "/run/tessarind.sock"}, {"", "\"\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.remote);
    Request r = MakeRequest("/resize");
    r.method = "HEAD";
    r.remoteAddr = std::string(c.remote);
    Observed o = ObserveOnce([](Request&, ResponseWriter& w) { w.Write(std::string_view("12345")); }, r);
    // 3 is "ip=" and 13 is " method=HEAD ".
    EXPECT_EQ(Attrs(o.log).substr(0, 3 + c.ip.size() + 13),
              "ip=" + std::string(c.ip) + " method=HEAD ");
    EXPECT_NE(o.log.find(" bytes=5 "), std::string::npos) << o.log;
  }
}

TEST(ObserveTest, LevelFilter) {
  static constexpr struct {
    std::string_view level, pattern;
    int status;
    bool logged;
  } kCases[] = {
      {"info", "/health", 200, false}, {"debug", "/health", 200, true},
      {"info", "/resize", 200, true},  {"warning", "/resize", 399, false},
      {"warning", "/resize", 400, true}, {"error", "/resize", 499, false},
      {"error", "/resize", 500, true}, {"nonsense", "/resize", 500, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.level) + " " + std::string(c.pattern) + " " +
                 std::to_string(c.status));
    const int status = c.status;
    Observed o = ObserveOnce([status](Request&, ResponseWriter& w) { w.WriteHeader(status); },
                     MakeRequest("/x", std::string(c.pattern)), c.level);
    EXPECT_EQ(!o.log.empty(), c.logged) << o.log;
    if (c.logged) {
      EXPECT_NE(o.log.find(" level=" + levelName(requestLevel(MakeRequest("/x", std::string(c.pattern)), status))),
                std::string::npos);
    }
  }
}

TEST(ObserveTest, MetricsAndAborts) {
  FakeMetrics m;
  Request r = MakeRequest("/resize");
  Observed o = ObserveOnce(
      [&m](Request& req, ResponseWriter& w) {
        // The in-flight count is raised before the handler runs and lowered after it.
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
  // A throwing handler lets the exception through, rebalances the in-flight count, reports no
  // observation, writes no record and still clears the stats pointer.
  Handler h = observe(&m, [](Request&, ResponseWriter&) { throw std::runtime_error("abort"); },
                      NewLogger(out, "common", "debug"));
  Request aborted = MakeRequest("/resize");
  ResponseWriter w;
  EXPECT_THROW(h(aborted, w), std::runtime_error);
  EXPECT_EQ(m.current, 0);
  EXPECT_EQ(m.entered, 2);
  EXPECT_EQ(m.observed, 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(aborted.stats, nullptr);
}

}  // namespace
}  // namespace tessarind::service
