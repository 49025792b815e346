/*
 * Formats a time point as an IMF-fixdate in UTC, and parses HTTP dates by trying three fixed
 * layouts in turn over a Reader cursor. Each layout chains Reader steps with &&, so the first
 * mismatch ends it, and it must consume the whole text. The fields it reads go to make, which
 * turns down impossible dates and times.
 */
#include "operations/http_date.h"

#include <array>
#include <cstdio>

#include "operations/text.h"

namespace tessarind::operations {
namespace {

using namespace std::chrono;

// Full names, indexed by weekday's C encoding (0 is Sunday); the abbreviated forms are their first
// three letters.
constexpr std::array<std::string_view, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over the text; every reader consumes on success only.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool done() const noexcept { return s_.empty(); }

  bool literal(std::string_view l) noexcept {
    if (s_.substr(0, l.size()) != l) return false;
    s_.remove_prefix(l.size());
    return true;
  }
  // Exactly `width` digits, or 1..2 digits when width is 0.
  bool number(int width, int& out) noexcept {
    std::size_t n = 0;
    out = 0;
    // Width 0 on "5:04" reads 5 and stops at the colon; width 2 on "5:" fails, and so does width 4
    // on "06".
    const std::size_t most = width > 0 ? static_cast<std::size_t>(width) : 2;
    while (n < most && n < s_.size() && s_[n] >= '0' && s_[n] <= '9')
      out = out * 10 + (s_[n++] - '0');
    if (n == 0 || (width > 0 && n != static_cast<std::size_t>(width))) return false;
    s_.remove_prefix(n);
    return true;
  }
  // A day name, abbreviated to three letters or in full.
  bool dayName(bool full) noexcept {
    for (const auto day : kDays) {
      const auto name = full ? day : day.substr(0, 3);
      if (s_.size() >= name.size() && equalFold(s_.substr(0, name.size()), name)) {
        s_.remove_prefix(name.size());
        return true;
      }
    }
    return false;
  }
  // Compares the first three letters with the abbreviations without regard to case; month becomes
  // 1 for Jan up to 12 for Dec.
  bool monthName(int& month) noexcept {
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
      if (s_.size() >= 3 && equalFold(s_.substr(0, 3), kMonths[i])) {
        s_.remove_prefix(3);
        month = static_cast<int>(i) + 1;
        return true;
      }
    }
    return false;
  }
  // A time zone abbreviation: three to five upper-case letters.
  bool zone() noexcept {
    std::size_t n = 0;
    while (n < s_.size() && s_[n] >= 'A' && s_[n] <= 'Z') ++n;
    // Fewer than three or more than five capitals fail, and so does a numeric zone such as
    // "+0000".
    if (n < 3 || n > 5) return false;
    s_.remove_prefix(n);
    return true;
  }
  // The hour takes one or two digits, minutes and seconds exactly two, so "5:04:05" reads.
  bool clock(int& h, int& m, int& sec) noexcept {
    return number(0, h) && literal(":") && number(2, m) && literal(":") && number(2, sec);
  }

 private:
  std::string_view s_;
};

std::optional<system_clock::time_point> make(int y, int mon, int d, int h, int m, int s) {
  const year_month_day date{year{y}, month{static_cast<unsigned>(mon)},
                            day{static_cast<unsigned>(d)}};
  // Digits are never negative, so only the upper bounds need checking; year_month_day::ok turns
  // down days beyond their month, such as 30 Feb.
  if (!date.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  return system_clock::time_point(sys_days(date)) + hours(h) + minutes(m) + seconds(s);
}

std::optional<system_clock::time_point> imfFixdate(std::string_view text) {
  Reader r(text);
  int d, mon, y, h, m, s;
  // The day name is consumed but not compared with the date.
  if (r.dayName(false) && r.literal(", ") && r.number(2, d) && r.literal(" ") && r.monthName(mon) &&
      r.literal(" ") && r.number(4, y) && r.literal(" ") && r.clock(h, m, s) && r.literal(" GMT") &&
      r.done())
    return make(y, mon, d, h, m, s);
  return std::nullopt;
}

std::optional<system_clock::time_point> rfc850(std::string_view text) {
  Reader r(text);
  int d, mon, y, h, m, s;
  // "06" gives 2006 and "69" gives 1969; the zone is read, but the time is taken as UTC.
  if (r.dayName(true) && r.literal(", ") && r.number(2, d) && r.literal("-") && r.monthName(mon) &&
      r.literal("-") && r.number(2, y) && r.literal(" ") && r.clock(h, m, s) && r.literal(" ") &&
      r.zone() && r.done())
    return make(y >= 69 ? 1900 + y : 2000 + y, mon, d, h, m, s);
  return std::nullopt;
}

std::optional<system_clock::time_point> asctime(std::string_view text) {
  Reader r(text);
  int d, mon, y, h, m, s;
  // The optional second space allows a padded one-digit day, as in "Jan  2".
  if (r.dayName(false) && r.literal(" ") && r.monthName(mon) && r.literal(" ") &&
      (r.literal(" ") || true) && r.number(0, d) && r.literal(" ") && r.clock(h, m, s) &&
      r.literal(" ") && r.number(4, y) && r.done())
    return make(y, mon, d, h, m, s);
  return std::nullopt;
}

}  // namespace

std::string httpDate(system_clock::time_point t) {
  const auto secs = floor<seconds>(t);
  const auto dp = floor<days>(secs);
  const year_month_day date{dp};
  const hh_mm_ss clock{secs - dp};
  const weekday wd{dp};
  char buf[64];
  // %.3s cuts the full day name to three letters; flooring to days before taking the clock keeps
  // times before 1970 on the right day.
  std::snprintf(
      buf, sizeof buf, "%.3s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()].data(),
      static_cast<unsigned>(date.day()), kMonths[static_cast<unsigned>(date.month()) - 1].data(),
      static_cast<int>(date.year()), static_cast<int>(clock.hours().count()),
      static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
  return buf;
}

std::optional<system_clock::time_point> parseHTTPDate(std::string_view text) {
  // The first layout that reads the whole text wins.
  if (auto t = imfFixdate(text)) return t;
  if (auto t = rfc850(text)) return t;
  return asctime(text);
}

}  // namespace tessarind::operations
