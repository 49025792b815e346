/*
 * Formats log records as key=value text, as JSON or as common-log access lines, and writes each as
 * one locked, flushed write to the stream it was given. Logger::Log asks its handler whether the
 * level is enabled before stamping the record with the current time. NewLogger picks the handler
 * by format name. ProcessLogger keeps a replaceable process-wide handler under its mutex and,
 * while it holds none, writes timestamped lines to stderr.
 */
#include "service/application/log.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "operations/error.h"
#include "operations/text.h"

namespace tessarind::service {
namespace {

// ---- levels ----

const std::unordered_map<std::string, int>& logLevels() {
  // Allocated and never freed, so the table stays usable even for code that logs during static
  // destruction; its keys are lower case because parseLogLevel lowercases its input first.
  static const auto* levels = new std::unordered_map<std::string, int>{
      {"debug", kLevelDebug}, {"info", kLevelInfo},   {"warning", kLevelWarn},
      {"warn", kLevelWarn},   {"error", kLevelError},
  };
  return *levels;
}
// Built during static initialisation, like the other read-only tables.
[[maybe_unused]] const auto& kLogLevelsAtStart = logLevels();

// ---- time ----

struct LocalTime {
  std::tm tm{};
  long nanos = 0;
};

LocalTime Broken(std::chrono::system_clock::time_point t, bool utc) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Integer division truncates toward zero, so a time before the epoch leaves a negative
  // remainder: ns = -1 gives secs 0 and nanos -1, which the next step turns into secs -1 and nanos
  // 999999999.
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long nanos = static_cast<long>(ns % 1'000'000'000);
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  LocalTime out;
  out.nanos = nanos;
  // gmtime_r for UTC, used by the common-log lines; localtime_r otherwise, which also fills the
  // tm_gmtoff that formatRFC3339 reads.
  if (utc)
    gmtime_r(&secs, &out.tm);
  else
    localtime_r(&secs, &out.tm);
  return out;
}

// ---- text values ----

std::string shortestNumber(double v) {
  std::array<char, 64> buf{};
  // Without a format, to_chars writes the shortest text that reads back as the same double.
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v);
  if (ec != std::errc()) return "0";
  return std::string(buf.data(), end);
}

std::string numberText(std::int64_t v) { return std::to_string(v); }

// Whether a "text" value must be quoted: empty, or holding a blank, "=", a
// double quote, a control character or a byte that is not valid UTF-8.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto [rune, len] = operations::DecodeRune(s.substr(i));
    if (rune == U'\uFFFD' && len == 1) return true;  // not valid UTF-8
    // C1 controls (U+0080 to U+009F) force quoting as well; a backslash alone does not, and it is
    // escaped only once the value is quoted for another reason.
    if (rune == ' ' || rune == '=' || rune == '"' || rune < 0x20 || rune == 0x7F ||
        (rune >= 0x80 && rune < 0xA0))
      return true;
    i += len;
  }
  return false;
}

// A double-quoted literal: \" \\ \n \r \t and friends, \xHH for any other
// control byte and for bytes that are not valid UTF-8.
std::string quoteText(std::string_view s) {
  std::string out = "\"";
  char hex[8];
  for (std::size_t i = 0; i < s.size();) {
    const auto [rune, len] = operations::DecodeRune(s.substr(i));
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const bool invalid = rune == U'\uFFFD' && len == 1;
    // Invalid bytes and ASCII control bytes go out one byte at a time: a newline becomes \n, byte
    // 0x01 becomes \x01, and a stray 0xFF becomes \xff.
    if (invalid || (c < 0x80 && (c < 0x20 || c == 0x7F))) {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: std::snprintf(hex, sizeof hex, "\\x%02x", c); out += hex;
      }
      i += 1;
      continue;
    }
    if (rune >= 0x80 && rune < 0xA0) {
      std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(rune));
      out += hex;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string textValue(std::string_view s) {
  return needsQuoting(s) ? quoteText(s) : std::string(s);
}

std::string jsonString(std::string_view s) {
  // Compact output without ASCII escaping; invalid UTF-8 is replaced with U+FFFD instead of
  // throwing.
  return nlohmann::json(std::string(s))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ---- the "text" and "json" handlers ----

class StructuredHandler : public LogHandler,
                          public std::enable_shared_from_this<StructuredHandler> {
 public:
  StructuredHandler(std::ostream& w, int level, bool json) : w_(w), level_(level), json_(json) {}
  bool Enabled(int level) const override { return level >= level_; }
  void Handle(const LogRecord& r) override {
    // The line is built before the lock is taken, so threads are serialised only for the write and
    // the flush.
    std::string line = json_ ? jsonLine(r) : textLine(r);
    std::lock_guard lock(mu_);
    w_.write(line.data(), static_cast<std::streamsize>(line.size()));
    w_.flush();
    w_.clear();  // a failed write is dropped; the next record tries again
  }
  // Attributes and groups are ignored and the same handler comes back, so a record carries only
  // the attributes passed to Log.
  std::shared_ptr<LogHandler> WithAttrs(std::vector<LogAttr>) override {
    return shared_from_this();
  }
  std::shared_ptr<LogHandler> WithGroup(std::string_view) override { return shared_from_this(); }

 private:
  static std::string textLine(const LogRecord& r) {
    // Text lines give the time with milliseconds; JSON lines below give every nonzero nanosecond
    // digit instead.
    std::string out = "time=" + formatRFC3339(r.time, true);
    out += " level=" + levelName(r.level);
    out += " msg=" + textValue(r.message);
    for (const auto& a : r.attrs) {
      out += ' ';
      out += textValue(a.key);
      out += '=';
      // Values are strings, 64-bit integers or doubles; here a non-finite double is written as its
      // bare to_chars text, unlike in JSON.
      std::visit(
          [&out](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>)
              out += textValue(v);
            else if constexpr (std::is_same_v<T, std::int64_t>)
              out += numberText(v);
            else
              out += shortestNumber(v);
          },
          a.value);
    }
    out += '\n';
    return out;
  }

  static std::string jsonLine(const LogRecord& r) {
    std::string out = "{\"time\":" + jsonString(formatRFC3339(r.time, false));
    out += ",\"level\":" + jsonString(levelName(r.level));
    out += ",\"msg\":" + jsonString(r.message);
    for (const auto& a : r.attrs) {
      out += ',';
      out += jsonString(a.key);
      out += ':';
      std::visit(
          [&out](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
              out += jsonString(v);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
              out += numberText(v);
            } else if (std::isfinite(v)) {
              out += shortestNumber(v);
            } else {
              out += jsonString(shortestNumber(v));  // JSON has no NaN or infinity
            }
          },
          a.value);
    }
    out += "}\n";
    return out;
  }

  std::mutex mu_;
  std::ostream& w_;  // guarded by mu_
  const int level_;
  const bool json_;
};

}  // namespace

// ---- levels ----

int parseLogLevel(std::string_view name) {
  const auto& levels = logLevels();
  const auto it = levels.find(operations::asciiLower(name));
  // Unknown names, the empty one included, give kLevelOff; matching ignores ASCII case, so "WARN"
  // and "warning" give the same level.
  return it == levels.end() ? kLevelOff : it->second;
}

std::string levelName(int level) {
  // A level between the named ones is written as its distance from the named level below it: 2
  // above info gives "INFO+2", and 4 below debug gives "DEBUG-4", the minus coming from to_string.
  auto named = [](const char* base, int distance) {
    return distance == 0 ? std::string(base)
                         : std::string(base) + (distance > 0 ? "+" : "") + std::to_string(distance);
  };
  if (level < kLevelInfo) return named("DEBUG", level - kLevelDebug);
  if (level < kLevelWarn) return named("INFO", level - kLevelInfo);
  if (level < kLevelError) return named("WARN", level - kLevelWarn);
  return named("ERROR", level - kLevelError);
}

std::string formatRFC3339(std::chrono::system_clock::time_point t, bool millis) {
  const LocalTime lt = Broken(t, false);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", lt.tm.tm_year + 1900,
                lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour, lt.tm.tm_min, lt.tm.tm_sec);
  std::string out = buf;
  if (millis) {
    std::snprintf(buf, sizeof buf, ".%03ld", lt.nanos / 1'000'000);
    out += buf;
  } else if (lt.nanos != 0) {
    std::snprintf(buf, sizeof buf, ".%09ld", lt.nanos);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  const long offset = lt.tm.tm_gmtoff;
  if (offset == 0) {
    out += 'Z';
  } else {
    const long abs = offset < 0 ? -offset : offset;
    // An offset of -16200 seconds gives 16200 / 3600 = 4 hours and 16200 / 60 % 60 = 30 minutes,
    // so "-04:30".
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", offset < 0 ? '-' : '+', abs / 3600,
                  abs / 60 % 60);
    out += buf;
  }
  return out;
}

// ---- CommonHandler ----

void CommonHandler::Handle(const LogRecord& r) {
  std::string ip, method, uri, proto;
  std::int64_t status = 0, bytes = 0;
  double duration = 0;
  // Only these keys are read, each with one type; a key that is missing or has another type leaves
  // its empty or zero default in the line.
  for (const auto& a : r.attrs) {
    const auto* text = std::get_if<std::string>(&a.value);
    const auto* integer = std::get_if<std::int64_t>(&a.value);
    const auto* real = std::get_if<double>(&a.value);
    if (a.key == "ip" && text)
      ip = *text;
    else if (a.key == "method" && text)
      method = *text;
    else if (a.key == "uri" && text)
      uri = *text;
    else if (a.key == "proto" && text)
      proto = *text;
    else if (a.key == "status" && integer)
      status = *integer;
    else if (a.key == "bytes" && integer)
      bytes = *integer;
    else if (a.key == "duration" && real)
      duration = *real;
  }
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The timestamp is in UTC and carries no zone; kMonths is indexed by tm_mon, 0 to 11.
  const LocalTime t = Broken(r.time, true);
  char when[64];
  std::snprintf(when, sizeof when, "%02d/%s/%04d %02d:%02d:%02d", t.tm.tm_mday,
                kMonths[t.tm.tm_mon], t.tm.tm_year + 1900, t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec);
  char tail[96];
  // Closes the request quote, then adds status, byte count and duration with four decimals, e.g. a
  // line ends "GET /x HTTP/1.1" 200 512 0.0123.
  std::snprintf(tail, sizeof tail, "\" %lld %lld %.4f\n", static_cast<long long>(status),
                static_cast<long long>(bytes), duration);
  std::string line;
  line.reserve(ip.size() + method.size() + uri.size() + proto.size() + 80);
  line += ip;
  line += " - - [";
  line += when;
  line += "] \"";
  line += method;
  line += ' ';
  line += uri;
  line += ' ';
  line += proto;
  line += tail;
  std::lock_guard lock(mu_);
  w_.write(line.data(), static_cast<std::streamsize>(line.size()));
  w_.flush();
  w_.clear();  // the failure is dropped; the next line tries again
}

std::shared_ptr<LogHandler> CommonHandler::WithAttrs(std::vector<LogAttr>) {
  return shared_from_this();
}
std::shared_ptr<LogHandler> CommonHandler::WithGroup(std::string_view) {
  return shared_from_this();
}

// ---- loggers ----

void Logger::Log(int level, std::string message, std::vector<LogAttr> attrs) const {
  // The level is checked first, so a disabled record takes no clock reading and is never
  // formatted.
  if (!handler_->Enabled(level)) return;
  handler_->Handle(
      LogRecord{std::chrono::system_clock::now(), level, std::move(message), std::move(attrs)});
}

Logger NewLogger(std::ostream& w, std::string_view format, std::string_view level) {
  // Any format other than "json" or "text", "common" included, gets the common-log handler.
  const int l = parseLogLevel(level);
  if (format == "json") return Logger(std::make_shared<StructuredHandler>(w, l, true));
  if (format == "text") return Logger(std::make_shared<StructuredHandler>(w, l, false));
  return Logger(std::make_shared<CommonHandler>(w, l));
}

void ProcessLogger::SetDefaultLogger(std::ostream& w, std::string_view format,
                                     std::string_view level) {
  // For "common" the handler already in place is kept; if there is none, process messages keep
  // going to stderr.
  if (format == "common") return;
  // The threshold is capped at info, so ProcessLog's info records always pass Enabled, even when
  // the level is set to "error".
  const int l = std::min(parseLogLevel(level), kLevelInfo);
  auto handler = std::make_shared<StructuredHandler>(w, l, format == "json");
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

bool debugEnabled() {
  // Read on every call; only the exact values "tessarind" or "*" turn debug messages on, so a list
  // such as "tessarind,x" does not.
  const char* value = std::getenv("DEBUG");
  return value && (std::strcmp(value, "tessarind") == 0 || std::strcmp(value, "*") == 0);
}

void ProcessLogger::debug(std::string_view message) {
  if (debugEnabled()) ProcessLog(message);
}

std::function<void(std::string_view)> ProcessLogger::messages() {
  // The function holds this, so it must not be called once the ProcessLogger is gone.
  return [this](std::string_view message) { ProcessLog(message); };
}

void ProcessLogger::ProcessLog(std::string_view message) {
  // The handler is copied out under the lock and used after it is released, so SetDefaultLogger
  // may swap it meanwhile; the handler's own lock orders the write.
  std::shared_ptr<LogHandler> handler;
  {
    std::lock_guard lock(mu_);
    handler = handler_;
  }
  if (handler) {
    if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    if (handler->Enabled(kLevelInfo))
      handler->Handle(
          LogRecord{std::chrono::system_clock::now(), kLevelInfo, std::string(message), {}});
    return;
  }
  // With no handler, a local "yyyy/mm/dd hh:mm:ss " prefix and a single ending newline are added,
  // and the line is written to stderr under mu_ so that lines from this logger do not interleave.
  const LocalTime t = Broken(std::chrono::system_clock::now(), false);
  char when[64];
  std::snprintf(when, sizeof when, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm.tm_year + 1900,
                t.tm.tm_mon + 1, t.tm.tm_mday, t.tm.tm_hour, t.tm.tm_min, t.tm.tm_sec);
  std::string line = when;
  line += message;
  if (message.empty() || message.back() != '\n') line += '\n';
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tessarind::service
