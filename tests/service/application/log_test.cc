/*
 * Checks the logging layer: parsing and naming of levels, the common access-log line, text and
 * JSON record encoding, RFC 3339 stamps in several zones, silencing on an unknown level, and the
 * process logger. The process logger prints plain stderr lines until a default logger is set. The
 * tests share the process-wide TZ through SetZone, so each test whose output depends on local time
 * sets its own zone first and does not rely on test order. Every record is stamped from one fixed
 * instant so that expected strings can be written out byte for byte.
 */
#include "service/application/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <sstream>
#include <stdexcept>

#include "support/stderr_capture.h"

namespace tessarind::service {
namespace {

using std::chrono::system_clock;

// 2009-11-10 23:00:00 UTC plus `nanos`.
system_clock::time_point At(long nanos = 0) {
  // The nanosecond offset lets cases check fractional seconds; for example, 999'000'000 lands just
  // short of the next second.
  return system_clock::from_time_t(1257894000) + std::chrono::nanoseconds(nanos);
}

// The last argument to setenv is 1, so it overwrites any earlier zone, and tzset makes the C
// library reread TZ at once. In the POSIX zone form the sign is inverted, so "<-07>7" is seven
// hours west of UTC.
void SetZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// Matching ignores case and accepts "warning" as well as "warn". Any unknown name, including the
// empty one and one with a leading space, yields 1024, which is above error and so enables
// nothing.
TEST(LogTest, ParseLogLevel) {
  static constexpr struct {
    std::string_view name;
    int want;
  } kCases[] = {
      {"debug", -4},  {"DEBUG", -4}, {"Info", 0}, {"warn", 4},       {"warning", 4},
      {"WARNING", 4}, {"error", 8},  {"", 1024},  {"verbose", 1024}, {" info", 1024},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseLogLevel(c.name), c.want);
  }
  EXPECT_EQ(levelName(kLevelDebug), "DEBUG");
  EXPECT_EQ(levelName(kLevelWarn), "WARN");
  // A level between two named ones prints as the nearest lower name plus the offset, so 2 prints
  // as INFO+2.
  EXPECT_EQ(levelName(2), "INFO+2");
}

TEST(LogTest, CommonLine) {
  std::ostringstream out;
  auto h = std::make_shared<CommonHandler>(out, kLevelInfo);
  // The common handler filters by its minimum level. WithAttrs and WithGroup return the same
  // handler object, so attributes and groups never change its line.
  EXPECT_FALSE(h->Enabled(kLevelDebug));
  EXPECT_TRUE(h->Enabled(kLevelInfo));
  EXPECT_EQ(h->WithAttrs({}).get(), h.get());
  EXPECT_EQ(h->WithGroup("g").get(), h.get());
  // Local time elsewhere must not leak into the UTC stamp.
  SetZone("<+0530>-5:30");
  // The stamp is 999 ms after the hour, yet the line shows 23:00:00, so the fraction is dropped
  // rather than rounded up.
  h->Handle(LogRecord{At(999'000'000),
                      kLevelWarn,
                      "request",
                      {{"ip", std::string("192.0.2.7")},
                       {"method", std::string("GET")},
                       {"uri", std::string("/resize?width=300")},
                       {"proto", std::string("HTTP/1.1")},
                       {"route", std::string("/resize")},
                       {"status", std::int64_t{404}},
                       {"bytes", std::int64_t{1234}},
                       {"duration", 0.00126},
                       {"input", std::string("jpeg")}}});
  // Only ip, method, uri, proto, status, bytes and duration are printed; route, input, level and
  // msg are left out. The duration is printed to four decimals, so 0.00126 becomes 0.0013.
  EXPECT_EQ(out.str(),
            "192.0.2.7 - - [10/Nov/2009 23:00:00] \"GET /resize?width=300 HTTP/1.1\" 404 1234 "
            "0.0013\n");
}

TEST(LogTest, TextAndJsonRecords) {
  SetZone("UTC");
  const LogRecord record{At(500'000'000),
                         kLevelInfo,
                         "request",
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
  // The ready-made record is handed straight to each logger's handler.
  NewLogger(text, "text", "info").handler().Handle(record);
  NewLogger(json, "json", "info").handler().Handle(record);
  EXPECT_EQ(text.str(),
            "time=2009-11-10T23:00:00.500Z level=INFO msg=request ip=::1 uri=\"/a b\" empty=\"\" "
            "eq=\"a=b\" quote=\"say \\\"hi\\\"\" ctl=\"a\\nb\\x01\" utf8=gr\xC3\xBC\xC3\x9F "
            "status=200 duration=0.25\n");
  EXPECT_EQ(json.str(),
            "{\"time\":\"2009-11-10T23:00:00.5Z\",\"level\":\"INFO\",\"msg\":\"request\","
            "\"ip\":\"::1\",\"uri\":\"/a b\",\"empty\":\"\",\"eq\":\"a=b\",\"quote\":\"say "
            "\\\"hi\\\"\",\"ctl\":\"a\\nb\\u0001\",\"utf8\":\"gr\xC3\xBC\xC3\x9F\","
            "\"status\":200,\"duration\":0.25}\n");
}

// With millis set, the fraction is always three digits; without it, trailing zeros are trimmed and
// a zero fraction is dropped. UTC prints as Z and other zones as a numeric offset.
TEST(LogTest, RFC3339LocalTime) {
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

// An unknown level maps to 1024, so even errors are disabled and nothing is written in any of the
// three formats.
TEST(LogTest, UnknownLevelSilencesAccessLog) {
  for (std::string_view format : {"common", "text", "json"}) {
    SCOPED_TRACE(format);
    std::ostringstream out;
    Logger logger = NewLogger(out, format, "loud");
    EXPECT_FALSE(logger.Enabled(kLevelError));
    logger.Log(kLevelError, "request");
    EXPECT_EQ(out.str(), "");
  }
}

// Before SetDefaultLogger, messages go to stderr with a date-time prefix, and a trailing newline
// is not doubled. Switching to "common" keeps that plain path and writes nothing to the given
// stream.
TEST(LogTest, ProcessLogPlainUntilSwitched) {
  testing::StderrCapture capture;
  ProcessLogger log;
  log.ProcessLog("first message\n");
  log.ProcessLog("second");
  std::ostringstream ignored;
  log.SetDefaultLogger(ignored, "common", "debug");  // "common" keeps the plain lines
  log.ProcessLog("third");
  const std::string err = capture.Finish();
  EXPECT_EQ(ignored.str(), "");
  // YYYY/MM/DD HH:MM:SS message
  std::istringstream lines(err);
  std::string line;
  for (std::string_view want : {"first message", "second", "third"}) {
    ASSERT_TRUE(std::getline(lines, line));
    // The prefix is 19 characters of date and time plus one space.
    ASSERT_EQ(line.size(), 20 + want.size()) << line;
    EXPECT_EQ(line[4], '/');
    EXPECT_EQ(line[7], '/');
    EXPECT_EQ(line[13], ':');
    EXPECT_EQ(line.substr(20), want);
  }
  EXPECT_FALSE(std::getline(lines, line));
}

// With a JSON default logger, process messages become INFO records even though the logger's level
// is error. The trailing newline is stripped, so no escaped \n appears in msg.
TEST(LogTest, ProcessLogAsRecords) {
  SetZone("UTC");
  std::ostringstream out;
  ProcessLogger log;
  log.SetDefaultLogger(out, "json", "error");  // records at info whatever the level
  log.ProcessLog("Graceful shutdown\n");
  const std::string s = out.str();
  EXPECT_NE(s.find("\"level\":\"INFO\",\"msg\":\"Graceful shutdown\"}\n"), std::string::npos) << s;
  EXPECT_EQ(s.find("\\n"), std::string::npos) << s;
}

}  // namespace
}  // namespace tessarind::service
