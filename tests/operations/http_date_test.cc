/*
 * Checks the HTTP date writer and reader against fixed UTC instants. httpDate must print the
 * single IMF-fixdate form in GMT. parseHTTPDate must accept the three date forms and refuse near
 * misses, and every text it accepts is read as UTC.
 */
#include "operations/http_date.h"

#include <string>

#include <gtest/gtest.h>

namespace tessarind::operations {
namespace {

using namespace std::chrono;

// Builds a UTC instant from calendar fields through sys_days, so the expected values never depend
// on the local time zone.
system_clock::time_point at(int y, unsigned m, unsigned d, int h, int min, int s) {
  return system_clock::time_point(sys_days(year{y} / month{m} / day{d})) + hours(h) + minutes(min) +
         seconds(s);
}

TEST(HttpDateTest, WritesImfFixdateInUtc) {
  // The 999 ms are dropped, not rounded: the seconds stay at 05.
  EXPECT_EQ(httpDate(at(2006, 1, 2, 15, 4, 5) + milliseconds(999)),
            "Mon, 02 Jan 2006 15:04:05 GMT");
  // A default-constructed time_point is the epoch.
  EXPECT_EQ(httpDate(system_clock::time_point{}), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(httpDate(at(2024, 2, 29, 23, 59, 59)), "Thu, 29 Feb 2024 23:59:59 GMT");
}

TEST(HttpDateTest, ReadsTheThreeFormsAsUtc) {
  const auto want = at(2006, 1, 2, 15, 4, 5);
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"Mon, 02 Jan 2006 15:04:05 GMT", true},
      {"mon, 02 JAN 2006 15:04:05 GMT", true},   // names in any case
      {"Monday, 02-Jan-06 15:04:05 GMT", true},  // RFC 850
      {"Monday, 02-Jan-06 15:04:05 PST", true},  // any zone abbreviation, read as UTC
      {"Mon Jan  2 15:04:05 2006", true},        // asctime
      {"Mon Jan 2 15:04:05 2006", true},
      {"Mon, 2 Jan 2006 15:04:05 GMT", false},   // the day needs two digits
      {"Mon, 02 Jan 2006 15:04:05 UTC", false},  // IMF-fixdate says GMT
      {"Mon, 02 Jan 2006 15:04:05 GMT ", false},
      {"Mon, 02 Jan 2006 24:04:05 GMT", false},
      {"Mon, 30 Feb 2006 15:04:05 GMT", false},  // no such day
      {"Mon, 02 Jan 2006", false},
      {"", false},
      {"yesterday", false},
  };
  for (const auto& c : cases) {
    const auto t = parseHTTPDate(c.text);
    EXPECT_EQ(t.has_value(), c.ok) << c.text;
    // The instant is compared only when parsing succeeded and was meant to, so a wrong acceptance
    // is reported once, by the check above.
    if (t && c.ok) {
      EXPECT_EQ(*t, want) << c.text;
    }
  }
  EXPECT_EQ(parseHTTPDate("Thursday, 01-Jan-70 00:00:00 GMT"), system_clock::time_point{});
  // Two-digit years: 70 reads as 1970 but 68 as 2068, so the century switch lies between them.
  EXPECT_EQ(parseHTTPDate("Sunday, 31-Dec-68 00:00:00 GMT"), at(2068, 12, 31, 0, 0, 0));
}

}  // namespace
}  // namespace tessarind::operations
