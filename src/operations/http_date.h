#pragma once

// HTTP dates: written in the IMF-fixdate form, read in the three forms HTTP
// allows. Always UTC, never the locale's names.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tessarind::operations {

// "Mon, 02 Jan 2006 15:04:05 GMT": `t` in UTC, the fraction of a second dropped.
std::string httpDate(std::chrono::system_clock::time_point t);

// Reads IMF-fixdate ("Mon, 02 Jan 2006 15:04:05 GMT"), then RFC 850
// ("Monday, 02-Jan-06 15:04:05 GMT", any zone abbreviation, read as UTC; a
// two-digit year from 69 is 19xx, below 20xx), then asctime ("Mon Jan  2
// 15:04:05 2006"). Day and month names match without regard to case; the day
// must exist in its month. nullopt when no form reads the whole text.
std::optional<std::chrono::system_clock::time_point> parseHTTPDate(std::string_view text);

}  // namespace tessarind::operations
