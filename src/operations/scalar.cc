#include "operations/scalar.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>

#include "operations/text.h"

namespace tessarind::operations {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ---- the number reader ----

Failure numberError(std::string_view text, std::string_view reason) {
  return Failure::Plain("cannot read " + operations::quoted(text) +
                        " as a number: " + std::string(reason));
}

// Adds a decimal digit to an exponent, saturating far beyond any exponent
// that can matter.
std::int64_t addExponentDigit(std::int64_t e, char c) {
  return e > 100'000'000 ? e : e * 10 + (c - '0');
}

// Digits with an optional point and fraction (at least one digit), then an
// optional exponent: e or E, an optional sign, digits. No sign in front.
Expected<double> parseDecimal(std::string_view text, std::string_view s, bool negative) {
  std::size_t i = 0;
  std::size_t digits = 0;
  std::size_t fraction_digits = 0;
  bool significant = false;    // a non-zero digit was seen
  std::int64_t magnitude = 0;  // decimal exponent of the first non-zero digit
  bool dot = false;
  for (; i < s.size(); ++i) {
    if (isDigit(s[i])) {
      ++digits;
      if (dot) ++fraction_digits;
      if (!significant && s[i] != '0') {
        significant = true;
        magnitude = dot ? -static_cast<std::int64_t>(fraction_digits) : 0;
      } else if (significant && !dot) {
        ++magnitude;
      }
    } else if (s[i] == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  if (digits == 0) return Fail(numberError(text, "invalid syntax"));
  std::int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exponent_negative = s[i++] == '-';
    if (i == s.size() || !isDigit(s[i])) return Fail(numberError(text, "invalid syntax"));
    for (; i < s.size() && isDigit(s[i]); ++i) exponent = addExponentDigit(exponent, s[i]);
    if (exponent_negative) exponent = -exponent;
  }
  if (i != s.size()) return Fail(numberError(text, "invalid syntax"));

  double value = 0;
  const auto [end, ec] =
      std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: only a magnitude of 1 or more overflows.
    if (significant && magnitude + exponent >= 0) return Fail(numberError(text, "out of range"));
    value = 0;
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return Fail(numberError(text, "invalid syntax"));
  }
  return negative ? -value : value;
}

// Hexadecimal digits with an optional point and fraction (at least one
// digit), then the binary exponent p or P, an optional sign and decimal
// digits; an underscore may stand between two digits. `s` follows the "0x".
// Rounded exactly to the nearest double, ties to even.
Expected<double> parseHex(std::string_view text, std::string_view s, bool negative) {
  const auto syntax = [&] { return Fail(numberError(text, "invalid syntax")); };
  std::uint64_t mantissa = 0;  // the first 16 significant hexadecimal digits
  int taken = 0;
  bool sticky = false;     // a non-zero digit after those
  std::int64_t scale = 0;  // value = mantissa * 2^scale (before the exponent)
  bool dot = false;
  bool any_digit = false;
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      if (i == 0 || hexValue(s[i - 1]) < 0 || i + 1 == s.size() || hexValue(s[i + 1]) < 0)
        return syntax();
      continue;
    }
    if (c == '.') {
      if (dot) return syntax();
      dot = true;
      continue;
    }
    const int v = hexValue(c);
    if (v < 0) break;
    any_digit = true;
    if (mantissa == 0 && v == 0) {
      if (dot) scale -= 4;
    } else if (taken < 16) {
      mantissa = (mantissa << 4) | static_cast<std::uint64_t>(v);
      ++taken;
      if (dot) scale -= 4;
    } else {
      sticky = sticky || v != 0;
      if (!dot) scale += 4;
    }
  }
  if (!any_digit || i == s.size() || (s[i] != 'p' && s[i] != 'P')) return syntax();
  ++i;
  bool exponent_negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) exponent_negative = s[i++] == '-';
  if (i == s.size() || !isDigit(s[i])) return syntax();
  std::int64_t exponent = 0;
  for (; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (!isDigit(s[i - 1]) || i + 1 == s.size() || !isDigit(s[i + 1])) return syntax();
      continue;
    }
    if (!isDigit(s[i])) return syntax();
    exponent = addExponentDigit(exponent, s[i]);
  }
  if (exponent_negative) exponent = -exponent;
  if (mantissa == 0) return negative ? -0.0 : 0.0;

  // Normalise to the top bit, keep as many bits as the double has at that
  // magnitude (fewer for subnormals) and round the rest away.
  const int shift = std::countl_zero(mantissa);
  mantissa <<= shift;
  const std::int64_t top = scale + exponent - shift + 63;  // value in [2^top, 2^(top+1))
  if (top > 1023) return Fail(numberError(text, "out of range"));
  const std::int64_t keep = top >= -1022 ? 53 : top + 1075;
  double value = 0;
  if (keep <= 0) {
    // Below the smallest subnormal, 2^-1074: above its half rounds up to it.
    const bool above_half = keep == 0 && ((mantissa << 1) != 0 || sticky);
    value = above_half ? std::numeric_limits<double>::denorm_min() : 0.0;
  } else {
    const int drop = 64 - static_cast<int>(keep);
    std::uint64_t kept = mantissa >> drop;
    const std::uint64_t rest = mantissa & ((std::uint64_t{1} << drop) - 1);
    const std::uint64_t half = std::uint64_t{1} << (drop - 1);
    if (rest > half || (rest == half && (sticky || (kept & 1) != 0))) ++kept;
    value = std::ldexp(static_cast<double>(kept), static_cast<int>(top - keep + 1));
    if (std::isinf(value)) return Fail(numberError(text, "out of range"));
  }
  return negative ? -value : value;
}

}  // namespace

std::optional<std::int64_t> parseDecimalInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t magnitude = 0;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // |INT64_MIN|
  for (const char c : s) {
    if (!isDigit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (kLimit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative && magnitude == kLimit) return std::nullopt;
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

Expected<double> parseFloat(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  const bool sign = !s.empty() && (s[0] == '+' || s[0] == '-');
  if (sign) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (equalFold(s, "inf") || equalFold(s, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  if (!sign && equalFold(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
    return parseHex(text, s.substr(2), negative);
  return parseDecimal(text, s, negative);
}

Expected<std::int64_t> parseInt(std::string_view text) {
  if (text.empty()) return 0;
  const auto f = parseFloat(text);
  if (!f) return Fail(f.error());
  const double rounded = std::floor(std::fabs(*f) + 0.5);
  // Beyond the 64-bit range (infinity, NaN and 1e300 included) a value is refused, not saturated.
  if (!(rounded < 0x1p63)) return Fail(ErrUnsupportedValue);
  return static_cast<std::int64_t>(rounded);
}

std::optional<bool> parseBoolWord(std::string_view text) noexcept {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const auto word : kTrue)
    if (text == word) return true;
  for (const auto word : kFalse)
    if (text == word) return false;
  return std::nullopt;
}

Expected<bool> parseBool(std::string_view text) {
  if (text.empty()) return false;  // a parameter given without a value
  if (const auto word = parseBoolWord(text)) return *word;
  return Fail(ErrUnsupportedValue);
}

}  // namespace tessarind::operations
