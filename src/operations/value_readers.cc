/*
 * Reads colours and imaging enum values from parameter text without ever failing. The colour
 * readers return an empty vector for text that is no colour, and the enum readers fall back to a
 * default. Named enum values go through byName, a linear scan of a small table after trimLower.
 */
#include "operations/value_readers.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <utility>

#include "operations/scalar.h"
#include "operations/text.h"

namespace tessarind::operations {
namespace {

// The value named by the text, trimmed and lower-cased; `otherwise` for a name
// the table does not hold.
template <class T, std::size_t N>
T byName(const std::pair<std::string_view, T> (&names)[N], std::string_view text, T otherwise) {
  const std::string name = trimLower(text);
  for (const auto& [key, value] : names)
    if (key == name) return value;
  return otherwise;
}

}  // namespace

std::vector<std::uint8_t> parseColor(std::string_view text) {
  const std::string color = trimLower(text);
  if (color.empty()) return {};
  if (color == "white") return {255, 255, 255};
  if (color == "black") return {0, 0, 0};
  if (color == "transparent") return {0, 0, 0, 0};
  if (color[0] == '#') return parseHexColor(std::string_view(color).substr(1));

  const std::string_view s = color;
  std::array<std::string_view, 4> parts;
  std::size_t count = 0;
  // Splits the text into at most four parts, and text past the fourth is ignored, so "1,2,3,4,5"
  // reads as four components. When no comma is left, comma - start exceeds the length and substr
  // takes the rest.
  for (std::size_t start = 0; count < parts.size();) {
    const std::size_t comma = s.find(',', start);
    parts[count++] = s.substr(start, comma - start);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  switch (count) {
    case 1: {
      // A single part must be a whole decimal number, so "128" gives the grey {128, 128, 128}
      // while "red" gives no colour.
      if (!parseDecimalInt(trimSpace(parts[0]))) return {};
      const std::uint8_t grey = parseColorComponent(parts[0]);
      return {grey, grey, grey};
    }
    case 2: return {};
    // Components of three or four parts are not checked, so "a,b,c" reads as {0, 0, 0}.
    case 3:
      return {parseColorComponent(parts[0]), parseColorComponent(parts[1]),
              parseColorComponent(parts[2])};
    default:
      return {parseColorComponent(parts[0]), parseColorComponent(parts[1]),
              parseColorComponent(parts[2]), parseColorComponent(parts[3])};
  }
}

std::vector<std::uint8_t> parseHexColor(std::string_view hex) {
  std::string digits;
  // Three digits are doubled, "abc" becoming "aabbcc"; six digits give three channels, and eight
  // add alpha as a fourth.
  if (hex.size() == 3) {
    for (const char c : hex) digits.append(2, c);
  } else if (hex.size() == 6 || hex.size() == 8) {
    digits = hex;
  } else {
    return {};
  }
  std::vector<std::uint8_t> channels;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int hi = hexValue(digits[i]);
    const int lo = hexValue(digits[i + 1]);
    if (hi < 0 || lo < 0) return {};
    channels.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return channels;
}

std::uint8_t parseColorComponent(std::string_view part) {
  part = trimSpace(part);
  if (part.empty()) return 0;
  unsigned value = 0;
  for (const char c : part) {
    if (c < '0' || c > '9') return 0;
    // Saturating at 256 keeps a long run of digits from overflowing, and "300" ends as 255. A sign
    // or any other non-digit gives 0.
    value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 256u);
  }
  return static_cast<std::uint8_t>(std::min(value, 255u));
}

imaging::Interpretation parseColorspace(std::string_view text) {
  // The text is compared exactly, with no trimming or case folding, so "BW" gives sRGB.
  return text == "bw" ? imaging::InterpretationBW : imaging::InterpretationSRGB;
}

imaging::Gravity parseGravity(std::string_view text) {
  static constexpr std::pair<std::string_view, imaging::Gravity> kNames[] = {
      {"north", imaging::GravityNorth},         {"east", imaging::GravityEast},
      {"south", imaging::GravitySouth},         {"west", imaging::GravityWest},
      {"smart", imaging::GravitySmart},         {"northeast", imaging::GravityNorthEast},
      {"southeast", imaging::GravitySouthEast}, {"southwest", imaging::GravitySouthWest},
      {"northwest", imaging::GravityNorthWest},
  };
  // No "centre" entry is needed because centre is the fallback.
  return byName(kNames, text, imaging::GravityCentre);
}

imaging::Extend parseExtendMode(std::string_view text) {
  static constexpr std::pair<std::string_view, imaging::Extend> kNames[] = {
      {"black", imaging::ExtendBlack},           {"copy", imaging::ExtendCopy},
      {"lastpixel", imaging::ExtendCopy},        {"white", imaging::ExtendWhite},
      {"background", imaging::ExtendBackground},
  };
  // Mirror is reached only through this fallback, by "mirror" or by any unknown text.
  return byName(kNames, text, imaging::ExtendMirror);
}

}  // namespace tessarind::operations
