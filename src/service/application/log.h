#pragma once

// The service's two loggers.
//
// The process logger carries the service's own messages (start-up, shutdown,
// TLS reloads, server errors) to standard error: plain "YYYY/MM/DD HH:MM:SS
// message" lines until SetDefaultLogger switches it to "text" or "json"
// records. The access logger writes one record per request in the "common",
// "text" or "json" format; the request observer (observer.h) makes those
// records.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessarind::service {

// ---- levels ----

// A record is written when its level is at or above the logger's level.
inline constexpr int kLevelDebug = -4;
inline constexpr int kLevelInfo = 0;
inline constexpr int kLevelWarn = 4;
inline constexpr int kLevelError = 8;
// Above every level a record carries: a logger at this level writes nothing.
inline constexpr int kLevelOff = 1024;

// "debug", "info", "warning"/"warn", "error" in any letter case; kLevelOff
// for any other name.
int parseLogLevel(std::string_view name);

// "DEBUG", "INFO", "WARN", "ERROR"; a level between two names is written as
// the lower name with the distance, e.g. "INFO+2".
std::string levelName(int level);

// ---- records and handlers ----

struct LogAttr {
  std::string key;
  std::variant<std::string, std::int64_t, double> value;
};

struct LogRecord {
  std::chrono::system_clock::time_point time;
  int level = kLevelInfo;
  std::string message;
  std::vector<LogAttr> attrs;
};

// Writes records. Implementations write each record in one piece under their
// own lock, and drop write failures. Thread-safe.
class LogHandler {
 public:
  virtual ~LogHandler() = default;
  virtual bool Enabled(int level) const = 0;
  virtual void Handle(const LogRecord& record) = 0;
  // Handlers of this service keep no attributes or groups of their own:
  // these return the same handler.
  virtual std::shared_ptr<LogHandler> WithAttrs(std::vector<LogAttr> attrs) = 0;
  virtual std::shared_ptr<LogHandler> WithGroup(std::string_view name) = 0;
};

// The "common" access-log line:
//   ip - - [02/Jan/2006 15:04:05] "METHOD uri proto" status bytes 0.1234
// with the time in UTC and the duration in seconds with four decimals. Reads
// only the attributes ip, method, uri, proto (texts), status, bytes (integers)
// and duration (seconds); the message and level are not written.
class CommonHandler : public LogHandler, public std::enable_shared_from_this<CommonHandler> {
 public:
  // `w` must outlive the handler.
  CommonHandler(std::ostream& w, int level) : w_(w), level_(level) {}
  bool Enabled(int level) const override { return level >= level_; }
  void Handle(const LogRecord& record) override;
  std::shared_ptr<LogHandler> WithAttrs(std::vector<LogAttr> attrs) override;
  std::shared_ptr<LogHandler> WithGroup(std::string_view name) override;

 private:
  std::mutex mu_;
  std::ostream& w_;  // guarded by mu_
  const int level_;
};

// A logger over a handler; copies share the handler.
class Logger {
 public:
  explicit Logger(std::shared_ptr<LogHandler> handler) : handler_(std::move(handler)) {}
  bool Enabled(int level) const { return handler_->Enabled(level); }
  // Stamps the record with the current time; writes nothing when not enabled.
  void Log(int level, std::string message, std::vector<LogAttr> attrs = {}) const;
  LogHandler& handler() const noexcept { return *handler_; }

 private:
  std::shared_ptr<LogHandler> handler_;
};

// The access logger over `w` (which must outlive it): "json" gives JSON
// records, "text" key=value records, every other format "common" lines. The
// level is parseLogLevel(level).
Logger NewLogger(std::ostream& w, std::string_view format, std::string_view level);

// The service's own messages (start-up, the server's lines, shutdown): plain
// lines on standard error until SetDefaultLogger switches it to records.
class ProcessLogger {
 public:
  ProcessLogger() = default;
  ProcessLogger(const ProcessLogger&) = delete;
  ProcessLogger& operator=(const ProcessLogger&) = delete;

  // "common" leaves the plain lines on standard error. Any other format
  // writes records to `w` (which must outlive this logger): "json" JSON
  // records, any other key=value records, at debug when the level names
  // debug and at info otherwise. Call once, at start.
  void SetDefaultLogger(std::ostream& w, std::string_view format, std::string_view level);

  // Writes one message: a plain line (the local date and time, a blank, the
  // message, a line feed unless it ends in one) or an info record whose
  // message is the text less a final line feed. Thread-safe; a failed write
  // is ignored.
  void ProcessLog(std::string_view message);
  // Writes the message when debugEnabled().
  void debug(std::string_view message);
  // ProcessLog as a function; this logger must outlive it.
  std::function<void(std::string_view)> messages();

 private:
  std::mutex mu_;
  std::shared_ptr<LogHandler> handler_;  // guarded by mu_; null: plain lines on standard error
};

// Whether DEBUG is exactly "tessarind" or "*" (read at every call).
bool debugEnabled();

// ---- formatting helpers, shared by the loggers ----

// RFC 3339 in local time with its offset ("Z" for UTC): exactly three
// decimals of the second when `millis`, else up to nine with trailing zeros
// dropped.
std::string formatRFC3339(std::chrono::system_clock::time_point t, bool millis);

}  // namespace tessarind::service
