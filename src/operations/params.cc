#include "operations/params.h"

#include <glib.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <exception>
#include <iterator>
#include <limits>
#include <utility>

namespace tessarind::operations {
namespace {

using json = nlohmann::json;

// ---- Unicode text helpers ----

constexpr char kLowerHex[] = "0123456789abcdef";

// White space as Unicode defines it (the White_Space property).
bool isSpaceRune(char32_t r) {
  static constexpr char32_t kSpaces[] = {'\t', '\n',   '\v',   '\f',   '\r',   ' ',    0x85,
                                         0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  return (r >= 0x2000 && r <= 0x200A) ||
         std::find(std::begin(kSpaces), std::end(kSpaces), r) != std::end(kSpaces);
}

bool isInvalid(std::pair<char32_t, std::size_t> decoded) {
  return decoded.first == 0xFFFD && decoded.second == 1;
}

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool isPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  switch (g_unichar_type(r)) {
    case G_UNICODE_CONTROL:
    case G_UNICODE_FORMAT:
    case G_UNICODE_UNASSIGNED:
    case G_UNICODE_PRIVATE_USE:
    case G_UNICODE_SURROGATE:
    case G_UNICODE_LINE_SEPARATOR:
    case G_UNICODE_PARAGRAPH_SEPARATOR:
    case G_UNICODE_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}


void appendUTF8(std::string& out, char32_t r) {
  char buf[6];
  out.append(buf, static_cast<std::size_t>(g_unichar_to_utf8(r, buf)));
}

// Simple (one-to-one) Unicode lower-casing; invalid bytes become U+FFFD.
std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto d = DecodeRune(s);
    if (d.first < 0x80) {
      const char c = s[0];
      out += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    } else {
      appendUTF8(out, isInvalid(d) ? d.first : g_unichar_tolower(d.first));
    }
    s.remove_prefix(d.second);
  }
  return out;
}


bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool equalsIgnoreASCIICase(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i] >= 'A' && s[i] <= 'Z' ? static_cast<char>(s[i] - 'A' + 'a') : s[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// A whole decimal number: an optional sign and digits only, within 64 bits.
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

// ---- typed values ----

// The text of a parameter value: a query value or a JSON string.
std::optional<std::string_view> textOf(const ParamValue& value) {
  if (const auto* text = std::get_if<std::string_view>(&value)) return *text;
  if (const auto* j = std::get_if<const json*>(&value); j && *j && (*j)->is_string())
    return std::string_view((*j)->get_ref<const std::string&>());
  return std::nullopt;
}

// The JSON number of a parameter value, held as a double.
std::optional<double> jsonNumberOf(const ParamValue& value) {
  if (const auto* j = std::get_if<const json*>(&value); j && *j && (*j)->is_number())
    return (*j)->get<double>();
  return std::nullopt;
}

// The nearest single-precision value, infinite beyond the float range.
float toFloat32(double d) {
  constexpr double kRoundsToInfinity = 0x1.ffffffp127;  // halfway past the largest float
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  if (std::fabs(d) >= kRoundsToInfinity)
    return std::copysign(std::numeric_limits<float>::infinity(),
                         static_cast<float>(d > 0 ? 1 : -1));
  if (std::fabs(d) > std::numeric_limits<float>::max())
    return std::copysign(std::numeric_limits<float>::max(), static_cast<float>(d > 0 ? 1 : -1));
  return static_cast<float>(d);
}

tl::unexpected<Failure> unsupported() { return Fail(ErrUnsupportedValue); }

// ---- field setters shared by the coercions ----

Status setInt(std::int64_t& field, const ParamValue& v) {
  auto n = coerceTypeInt(v);
  if (!n) return Fail(std::move(n.error()));
  field = *n;
  return {};
}

Status setInt(std::int64_t& field, bool& given, const ParamValue& v) {
  auto s = setInt(field, v);
  if (s) given = true;
  return s;
}

Status setNonNegativeInt(std::int64_t& field, bool& given, const ParamValue& v) {
  auto n = coerceTypeInt(v);
  if (!n) return Fail(std::move(n.error()));
  if (*n < 0) return unsupported();
  field = *n;
  given = true;
  return {};
}

Status setFloat(double& field, const ParamValue& v) {
  auto d = coerceTypeFloat(v);
  if (!d) return Fail(std::move(d.error()));
  field = *d;
  return {};
}

Status setBool(bool& field, const ParamValue& v) {
  auto b = coerceTypeBool(v);
  if (!b) return Fail(std::move(b.error()));
  field = *b;
  return {};
}

Status setBool(bool& field, bool& given, const ParamValue& v) {
  auto s = setBool(field, v);
  if (s) given = true;
  return s;
}

Status setText(std::string& field, const ParamValue& v) {
  auto t = coerceTypeString(v);
  if (!t) {
    field.clear();
    return Fail(std::move(t.error()));
  }
  field = std::move(*t);
  return {};
}

Status setColor(std::vector<std::uint8_t>& field, const ParamValue& v) {
  const auto text = textOf(v);
  if (!text) return unsupported();
  field = parseColor(*text);
  return {};
}

// ---- the coercions, one per parameter ----

Status coerceWidth(ImageOptions& o, const ParamValue& v) { return setInt(o.Width, v); }
Status coerceHeight(ImageOptions& o, const ParamValue& v) { return setInt(o.Height, v); }
Status coerceQuality(ImageOptions& o, const ParamValue& v) { return setInt(o.Quality, v); }
Status coerceTop(ImageOptions& o, const ParamValue& v) {
  return setInt(o.Top, o.IsDefinedField.Top, v);
}
Status coerceLeft(ImageOptions& o, const ParamValue& v) {
  return setInt(o.Left, o.IsDefinedField.Left, v);
}
Status coerceAreaWidth(ImageOptions& o, const ParamValue& v) { return setInt(o.AreaWidth, v); }
Status coerceAreaHeight(ImageOptions& o, const ParamValue& v) { return setInt(o.AreaHeight, v); }
Status coerceCompression(ImageOptions& o, const ParamValue& v) { return setInt(o.Compression, v); }
Status coerceRotate(ImageOptions& o, const ParamValue& v) { return setInt(o.Rotate, v); }
Status coerceMargin(ImageOptions& o, const ParamValue& v) { return setInt(o.Margin, v); }
Status coerceFactor(ImageOptions& o, const ParamValue& v) { return setInt(o.Factor, v); }
Status coerceDPI(ImageOptions& o, const ParamValue& v) { return setInt(o.DPI, v); }
Status coerceTextWidth(ImageOptions& o, const ParamValue& v) { return setInt(o.TextWidth, v); }
Status coerceSpeed(ImageOptions& o, const ParamValue& v) { return setInt(o.Speed, v); }

Status coerceOpacity(ImageOptions& o, const ParamValue& v) {
  auto d = coerceTypeFloat(v);
  if (!d) return Fail(std::move(d.error()));
  o.Opacity = toFloat32(*d);
  return {};
}

Status coerceSigma(ImageOptions& o, const ParamValue& v) { return setFloat(o.Sigma, v); }
Status coerceMinAmpl(ImageOptions& o, const ParamValue& v) { return setFloat(o.MinAmpl, v); }

Status coerceFlip(ImageOptions& o, const ParamValue& v) {
  return setBool(o.Flip, o.IsDefinedField.Flip, v);
}
Status coerceFlop(ImageOptions& o, const ParamValue& v) {
  return setBool(o.Flop, o.IsDefinedField.Flop, v);
}
Status coerceNoCrop(ImageOptions& o, const ParamValue& v) {
  return setBool(o.NoCrop, o.IsDefinedField.NoCrop, v);
}
Status coerceNoProfile(ImageOptions& o, const ParamValue& v) {
  return setBool(o.NoProfile, o.IsDefinedField.NoProfile, v);
}
Status coerceNoRotation(ImageOptions& o, const ParamValue& v) {
  return setBool(o.NoRotation, o.IsDefinedField.NoRotation, v);
}
Status coerceNoReplicate(ImageOptions& o, const ParamValue& v) {
  return setBool(o.NoReplicate, o.IsDefinedField.NoReplicate, v);
}
Status coerceForce(ImageOptions& o, const ParamValue& v) {
  return setBool(o.Force, o.IsDefinedField.Force, v);
}
Status coerceEmbed(ImageOptions& o, const ParamValue& v) {
  return setBool(o.Embed, o.IsDefinedField.Embed, v);
}
Status coerceStripMeta(ImageOptions& o, const ParamValue& v) {
  return setBool(o.StripMetadata, o.IsDefinedField.StripMetadata, v);
}
Status coerceInterlace(ImageOptions& o, const ParamValue& v) {
  return setBool(o.Interlace, o.IsDefinedField.Interlace, v);
}
Status coercePalette(ImageOptions& o, const ParamValue& v) {
  return setBool(o.Palette, o.IsDefinedField.Palette, v);
}
Status coerceLossless(ImageOptions& o, const ParamValue& v) { return setBool(o.Lossless, v); }
Status coerceAnimated(ImageOptions& o, const ParamValue& v) { return setBool(o.Animated, v); }

Status coerceText(ImageOptions& o, const ParamValue& v) { return setText(o.Text, v); }
Status coerceImage(ImageOptions& o, const ParamValue& v) { return setText(o.Image, v); }
Status coerceFont(ImageOptions& o, const ParamValue& v) { return setText(o.Font, v); }
Status coerceImageType(ImageOptions& o, const ParamValue& v) { return setText(o.Type, v); }
Status coerceAspectRatio(ImageOptions& o, const ParamValue& v) { return setText(o.AspectRatio, v); }
Status coerceFilename(ImageOptions& o, const ParamValue& v) { return setText(o.Filename, v); }

Status coerceColor(ImageOptions& o, const ParamValue& v) { return setColor(o.Color, v); }
Status coerceBackground(ImageOptions& o, const ParamValue& v) { return setColor(o.Background, v); }

Status coerceColorSpace(ImageOptions& o, const ParamValue& v) {
  const auto text = textOf(v);
  if (!text) return unsupported();
  o.Colorspace = parseColorspace(*text);
  return {};
}

Status coerceGravity(ImageOptions& o, const ParamValue& v) {
  const auto text = textOf(v);
  if (!text) return unsupported();
  o.Gravity = parseGravity(*text);
  o.IsDefinedField.Gravity = true;
  return {};
}

Status coerceExtend(ImageOptions& o, const ParamValue& v) {
  const auto text = textOf(v);
  if (!text) return unsupported();
  o.Extend = parseExtendMode(*text);
  return {};
}

Status coerceKernel(ImageOptions& o, const ParamValue& v) {
  const auto text = textOf(v);
  if (!text) return unsupported();
  const auto [kernel, known] = imaging::ParseKernel(*text);
  if (!known) return unsupported();
  o.Kernel = kernel;
  return {};
}

Status coerceSubsample(ImageOptions& o, const ParamValue& v) {
  const auto text = textOf(v);
  if (!text) return unsupported();
  const auto [mode, known] = imaging::ParseSubsample(*text);
  if (!known) return unsupported();
  o.Subsample = mode;
  return {};
}

Status coerceOperations(ImageOptions& o, const ParamValue& v) {
  const auto text = textOf(v);
  if (!text) return unsupported();
  auto steps = parseJSONOperations(*text);
  if (!steps) return Fail(std::move(steps.error()));
  o.Operations = std::move(*steps);
  return {};
}

Status coercePage(ImageOptions& o, const ParamValue& v) {
  auto n = coerceTypeInt(v);
  if (!n) return Fail(std::move(n.error()));
  if (*n <= 0) return unsupported();
  o.Page = *n;
  return {};
}

Status coerceDensity(ImageOptions& o, const ParamValue& v) {
  auto n = coerceTypeInt(v);
  if (!n) return Fail(std::move(n.error()));
  if (*n < 1 || *n > 2400) return unsupported();
  o.Density = *n;
  return {};
}

Status coerceScale(ImageOptions& o, const ParamValue& v) {
  auto d = coerceTypeFloat(v);
  if (!d) return Fail(std::move(d.error()));
  if (!(*d > 0 && *d <= 10)) return unsupported();  // NaN is refused too
  o.Scale = *d;
  return {};
}

Status coerceFocusX(ImageOptions& o, const ParamValue& v) {
  return setNonNegativeInt(o.FocusX, o.IsDefinedField.FocusX, v);
}
Status coerceFocusY(ImageOptions& o, const ParamValue& v) {
  return setNonNegativeInt(o.FocusY, o.IsDefinedField.FocusY, v);
}

Status coercePadding(ImageOptions& o, const ParamValue& v) {
  std::string number;
  std::string_view text;
  if (const auto t = textOf(v)) {
    text = *t;
  } else if (std::holds_alternative<std::int64_t>(v) || jsonNumberOf(v)) {
    auto n = coerceTypeInt(v);
    if (!n) return Fail(std::move(n.error()));
    number = std::to_string(*n);
    text = number;
  } else {
    return unsupported();
  }
  std::array<std::int64_t, 4> sides{};
  std::size_t count = 0;
  for (std::size_t start = 0;; ++count) {
    const std::size_t comma = text.find(',', start);
    if (count == 4) return unsupported();
    const auto side = parseDecimalInt(trimSpace(text.substr(start, comma - start)));
    if (!side || *side < 0 || *side > 10000) return unsupported();
    sides[count] = *side;
    if (comma == std::string_view::npos) {
      ++count;
      break;
    }
    start = comma + 1;
  }
  switch (count) {
    case 1:
      o.Padding = {sides[0], sides[0], sides[0], sides[0]};
      return {};
    case 2:
      o.Padding = {sides[0], sides[1], sides[0], sides[1]};
      return {};
    case 4:
      o.Padding = sides;
      return {};
    default:
      return unsupported();
  }
}

struct ParamRow {
  std::string_view name;
  Coercion coerce;
};

// clang-format off
constexpr ParamRow kParamRows[] = {
  {"width",        coerceWidth},
  {"height",       coerceHeight},
  {"quality",      coerceQuality},
  {"top",          coerceTop},
  {"left",         coerceLeft},
  {"areawidth",    coerceAreaWidth},
  {"areaheight",   coerceAreaHeight},
  {"compression",  coerceCompression},
  {"rotate",       coerceRotate},
  {"margin",       coerceMargin},
  {"factor",       coerceFactor},
  {"dpi",          coerceDPI},
  {"textwidth",    coerceTextWidth},
  {"opacity",      coerceOpacity},
  {"flip",         coerceFlip},
  {"flop",         coerceFlop},
  {"nocrop",       coerceNoCrop},
  {"noprofile",    coerceNoProfile},
  {"norotation",   coerceNoRotation},
  {"noreplicate",  coerceNoReplicate},
  {"force",        coerceForce},
  {"embed",        coerceEmbed},
  {"stripmeta",    coerceStripMeta},
  {"text",         coerceText},
  {"image",        coerceImage},
  {"font",         coerceFont},
  {"type",         coerceImageType},
  {"color",        coerceColor},
  {"colorspace",   coerceColorSpace},
  {"gravity",      coerceGravity},
  {"background",   coerceBackground},
  {"extend",       coerceExtend},
  {"sigma",        coerceSigma},
  {"minampl",      coerceMinAmpl},
  {"operations",   coerceOperations},
  {"interlace",    coerceInterlace},
  {"aspectratio",  coerceAspectRatio},
  {"palette",      coercePalette},
  {"speed",        coerceSpeed},
  {"lossless",     coerceLossless},
  {"kernel",       coerceKernel},
  {"page",         coercePage},
  {"density",      coerceDensity},
  {"animated",     coerceAnimated},
  {"scale",        coerceScale},
  {"padding",      coercePadding},
  {"subsample",    coerceSubsample},
  {"focusx",       coerceFocusX},
  {"focusy",       coerceFocusY},
  {"filename",     coerceFilename},
};
// clang-format on
static_assert(std::size(kParamRows) == 50);

// ---- building ----

ImageOptions presetOptions() {
  ImageOptions o;
  o.Extend = imaging::ExtendCopy;
  return o;
}

Failure parameterError(std::string_view name, std::string_view shown, const Failure& why) {
  std::string text = "error while processing parameter \"";
  text.append(name)
      .append("\" with value ")
      .append(shown)
      .append(", error: ")
      .append(why.message());
  return Failure(why.code(), std::move(text));
}

// How a pipeline step's value appears in an error: a string as a quoted
// literal, any other JSON value as its compact JSON text.
std::string showJSON(const json& value) {
  if (value.is_string()) return operations::quoted(value.get_ref<const std::string&>());
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// ---- the "operations" JSON ----

constexpr std::size_t kMaxJSONDepth = 64;

// Reads the first JSON value of the "operations" text, event by event, into
// pipeline steps. Type errors and unknown members are remembered (the first
// one counts) while the rest of the value is still checked for syntax; a
// syntax error or too deep a nesting ends the reading at once.
class StepsReader {
 public:
  explicit StepsReader(PipelineOperations& steps) : steps_(steps) {}

  // The error, if any: a syntax error or the nesting bound first, then the
  // first type error.
  std::optional<std::string> error() const {
    if (fatal_) return fatal_;
    return first_error_;
  }

  // ---- events of the JSON reader ----
  bool null() { return scalar(json(nullptr)); }
  bool boolean(bool b) { return scalar(json(b)); }
  bool number_integer(json::number_integer_t n) { return scalar(json(static_cast<double>(n))); }
  bool number_unsigned(json::number_unsigned_t n) { return scalar(json(static_cast<double>(n))); }
  // The reader itself refuses numbers beyond the double range (a syntax error).
  bool number_float(json::number_float_t x, const std::string& /*text*/) { return scalar(json(x)); }
  bool string(std::string& s) { return scalar(json(std::move(s))); }
  bool binary(json::binary_t& /*bytes*/) { return scalar(json(nullptr)); }  // not in JSON text
  bool start_object(std::size_t /*size*/) { return open(true); }
  bool start_array(std::size_t /*size*/) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    switch (frames_.back()) {
      case Frame::kStep:
        member_ = memberOf(k);
        if (member_ == Member::kUnknown)
          remember("unknown member " + operations::quoted(k) + " in a pipeline step");
        break;
      case Frame::kParams:
        pending_key_ = std::move(k);
        break;
      default:
        break;
    }
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& ex) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view what = ex.what();
    if (const auto tag_end = what.find("] ");
        !what.empty() && what[0] == '[' && tag_end != std::string_view::npos)
      what.remove_prefix(tag_end + 2);
    fatal_ = std::string(what);
    return false;
  }

 private:
  enum class Frame { kSteps, kStep, kParams, kSkip };
  enum class Member { kOperation, kIgnoreFailure, kParams, kUnknown };

  // Member names match under Unicode case folding: ASCII letters in either
  // case, and the two non-ASCII letters that fold to one of the names' letters
  // (U+017F long s, U+212A Kelvin sign).
  static bool matchesMember(std::string_view k, std::string_view name) {
    std::size_t n = 0;
    while (!k.empty()) {
      const auto [rune, size] = DecodeRune(k);
      k.remove_prefix(size);
      char32_t folded = rune >= 'A' && rune <= 'Z' ? rune - 'A' + 'a' : rune;
      if (rune == 0x17F) folded = 's';
      if (rune == 0x212A) folded = 'k';
      if (n == name.size() || folded != static_cast<char32_t>(name[n])) return false;
      ++n;
    }
    return n == name.size();
  }

  static Member memberOf(std::string_view k) {
    if (matchesMember(k, "operation")) return Member::kOperation;
    if (matchesMember(k, "ignore_failure")) return Member::kIgnoreFailure;
    if (matchesMember(k, "params")) return Member::kParams;
    return Member::kUnknown;
  }

  static std::string_view typeName(const json& v) {
    switch (v.type()) {
      case json::value_t::null:
        return "null";
      case json::value_t::boolean:
        return "true/false";
      case json::value_t::string:
        return "a string";
      case json::value_t::array:
        return "an array";
      case json::value_t::object:
        return "an object";
      default:
        return "a number";
    }
  }

  void remember(std::string error) {
    if (!first_error_) first_error_ = std::move(error);
  }

  // A container ahead that this reader does not keep.
  bool skip() {
    frames_.push_back(Frame::kSkip);
    return true;
  }

  bool open(bool object) {
    if (frames_.size() >= kMaxJSONDepth) {
      fatal_ = "nesting deeper than " + std::to_string(kMaxJSONDepth) + " levels";
      return false;
    }
    if (frames_.empty()) {
      if (object) {
        remember("the operations must be an array, not an object");
        return skip();
      }
      frames_.push_back(Frame::kSteps);
      return true;
    }
    switch (frames_.back()) {
      case Frame::kSteps:
        if (!object) {
          remember("a pipeline step must be an object, not an array");
          return skip();
        }
        steps_.emplace_back();
        frames_.push_back(Frame::kStep);
        return true;
      case Frame::kStep:
        if (member_ == Member::kParams && object) {
          params_ = json::object();
          dom_.assign(1, &params_);
          frames_.push_back(Frame::kParams);
          return true;
        }
        if (member_ != Member::kUnknown) wrongType(object ? "an object" : "an array");
        return skip();
      case Frame::kParams:
        dom_.push_back(insert(object ? json::object() : json::array()));
        frames_.push_back(Frame::kParams);
        return true;
      case Frame::kSkip:
        return skip();
    }
    return skip();
  }

  bool close() {
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (frame == Frame::kParams) {
      dom_.pop_back();
      if (dom_.empty()) steps_.back().Params = std::move(params_);
    }
    return true;
  }

  bool scalar(json value) {
    if (frames_.empty()) {
      if (!value.is_null())
        remember("the operations must be an array, not " + std::string(typeName(value)));
      return true;
    }
    switch (frames_.back()) {
      case Frame::kSteps:
        if (value.is_null()) {
          steps_.emplace_back();
        } else {
          remember("a pipeline step must be an object, not " + std::string(typeName(value)));
        }
        break;
      case Frame::kStep:
        stepMember(std::move(value));
        break;
      case Frame::kParams:
        insert(std::move(value));
        break;
      case Frame::kSkip:
        break;
    }
    return true;
  }

  void stepMember(json value) {
    PipelineOperation& step = steps_.back();
    if (value.is_null()) {
      // null leaves a member absent
      if (member_ == Member::kParams) step.Params.reset();
      return;
    }
    switch (member_) {
      case Member::kOperation:
        if (value.is_string()) {
          step.Name = std::move(value.get_ref<std::string&>());
          return;
        }
        break;
      case Member::kIgnoreFailure:
        if (value.is_boolean()) {
          step.IgnoreFailure = value.get<bool>();
          return;
        }
        break;
      case Member::kParams:
        break;
      case Member::kUnknown:
        return;
    }
    wrongType(typeName(value));
  }

  void wrongType(std::string_view got) {
    static constexpr std::string_view kExpected[] = {"a string", "true or false", "an object"};
    static constexpr std::string_view kNames[] = {"operation", "ignore_failure", "params"};
    const auto m = static_cast<std::size_t>(member_);
    remember("the member \"" + std::string(kNames[m]) + "\" must be " + std::string(kExpected[m]) +
             ", not " + std::string(got));
  }

  // Adds a value to the open container of "params"; a repeated member name
  // keeps the last value.
  json* insert(json value) {
    json& parent = *dom_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    json& slot = parent[pending_key_];
    slot = std::move(value);
    return &slot;
  }

  PipelineOperations& steps_;
  std::vector<Frame> frames_;         // the open containers, outermost first
  Member member_ = Member::kUnknown;  // of the step member being read
  json params_;                       // the "params" object being read
  std::vector<json*> dom_;            // its open containers
  std::string pending_key_;           // the member of params_ being read
  std::optional<std::string> fatal_;
  std::optional<std::string> first_error_;
};

Failure operationsError(std::string_view why) {
  return Failure::Plain("invalid operations JSON: " + std::string(why));
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    const auto d = DecodeRune(s);
    if (isInvalid(d) || !isSpaceRune(d.first)) break;
    s.remove_prefix(d.second);
  }
  std::size_t end = 0;  // just past the last rune that is not white space
  for (std::size_t i = 0; i < s.size();) {
    const auto d = DecodeRune(s.substr(i));
    i += d.second;
    if (isInvalid(d) || !isSpaceRune(d.first)) end = i;
  }
  return s.substr(0, end);
}

std::string trimLower(std::string_view s) { return toLower(trimSpace(s)); }

// ---- public interface ----

const std::map<std::string_view, Coercion>& paramCoercions() {
  static const std::map<std::string_view, Coercion> table = [] {
    std::map<std::string_view, Coercion> m;
    for (const ParamRow& row : kParamRows) m.emplace(row.name, row.coerce);
    return m;
  }();
  return table;
}

Expected<ImageOptions> buildParamsFromQuery(const QueryParams& query) {
  ImageOptions o = presetOptions();
  const auto& table = paramCoercions();
  for (const auto& [name, values] : query) {
    const auto found = table.find(name);
    if (found == table.end()) continue;
    const std::string_view value =
        values.empty() ? std::string_view() : std::string_view(values.front());
    if (auto s = found->second(o, ParamValue(value)); !s)
      return Fail(parameterError(name, operations::quoted(value), s.error()));
  }
  return o;
}

Expected<ImageOptions> buildParamsFromOperation(const PipelineOperation& step) {
  ImageOptions o = presetOptions();
  if (!step.Params || !step.Params->is_object()) return o;
  const auto& table = paramCoercions();
  for (auto it = step.Params->begin(); it != step.Params->end(); ++it) {
    const auto found = table.find(it.key());
    if (found == table.end()) continue;
    const json& value = it.value();
    if (auto s = found->second(o, ParamValue(&value)); !s)
      return Fail(parameterError(it.key(), showJSON(value), s.error()));
  }
  return o;
}

Expected<double> parseFloat(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  const bool sign = !s.empty() && (s[0] == '+' || s[0] == '-');
  if (sign) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (equalsIgnoreASCIICase(s, "inf") || equalsIgnoreASCIICase(s, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  if (!sign && equalsIgnoreASCIICase(s, "nan")) return std::numeric_limits<double>::quiet_NaN();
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
  if (!(rounded < 0x1p63)) return unsupported();
  return static_cast<std::int64_t>(rounded);
}

Expected<bool> parseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"", "0", "f", "F", "FALSE", "false", "False"};
  for (const auto word : kTrue)
    if (text == word) return true;
  for (const auto word : kFalse)
    if (text == word) return false;
  return unsupported();
}

Expected<std::int64_t> coerceTypeInt(const ParamValue& value) {
  if (const auto text = textOf(value)) return parseInt(*text);
  if (const auto* whole = std::get_if<std::int64_t>(&value)) return *whole;
  if (const auto number = jsonNumberOf(value)) {
    const double cut = std::trunc(*number);
    // Beyond the 64-bit range a value is refused, not saturated.
    if (!(cut >= -0x1p63 && cut < 0x1p63)) return unsupported();
    return static_cast<std::int64_t>(cut);
  }
  return unsupported();
}

Expected<double> coerceTypeFloat(const ParamValue& value) {
  if (const auto text = textOf(value)) {
    if (text->empty()) return 0.0;
    const auto f = parseFloat(*text);
    if (!f) return unsupported();
    return std::fabs(*f);
  }
  if (const auto* whole = std::get_if<std::int64_t>(&value)) return static_cast<double>(*whole);
  if (const auto number = jsonNumberOf(value)) return *number;
  return unsupported();
}

Expected<bool> coerceTypeBool(const ParamValue& value) {
  if (const auto text = textOf(value)) return parseBool(*text);
  if (const auto* j = std::get_if<const json*>(&value); j && *j && (*j)->is_boolean())
    return (*j)->get<bool>();
  return unsupported();
}

Expected<std::string> coerceTypeString(const ParamValue& value) {
  if (const auto text = textOf(value)) return std::string(*text);
  return unsupported();
}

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
  for (std::size_t start = 0; count < parts.size();) {
    const std::size_t comma = s.find(',', start);
    parts[count++] = s.substr(start, comma - start);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  switch (count) {
    case 1: {
      if (!parseDecimalInt(trimSpace(parts[0]))) return {};
      const std::uint8_t grey = parseColorComponent(parts[0]);
      return {grey, grey, grey};
    }
    case 2:
      return {};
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
    if (!isDigit(c)) return 0;
    value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 256u);
  }
  return static_cast<std::uint8_t>(std::min(value, 255u));
}

imaging::Interpretation parseColorspace(std::string_view text) {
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
  const std::string name = trimLower(text);
  for (const auto& [key, gravity] : kNames)
    if (key == name) return gravity;
  return imaging::GravityCentre;
}

imaging::Extend parseExtendMode(std::string_view text) {
  static constexpr std::pair<std::string_view, imaging::Extend> kNames[] = {
      {"black", imaging::ExtendBlack},           {"copy", imaging::ExtendCopy},
      {"lastpixel", imaging::ExtendCopy},        {"white", imaging::ExtendWhite},
      {"background", imaging::ExtendBackground},
  };
  const std::string name = trimLower(text);
  for (const auto& [key, extend] : kNames)
    if (key == name) return extend;
  return imaging::ExtendMirror;
}

Expected<PipelineOperations> parseJSONOperations(std::string_view text) {
  if (text.size() < 2) return PipelineOperations{};
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
    return Fail(operationsError("empty input"));
  try {
    PipelineOperations steps;
    StepsReader reader(steps);
    json::sax_parse(text.data(), text.data() + text.size(), &reader, json::input_format_t::json,
                    /*strict=*/false);
    if (auto error = reader.error()) return Fail(operationsError(*error));
    return steps;
  } catch (const std::exception& e) {
    return Fail(operationsError(e.what()));
  }
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const auto d = DecodeRune(text);
    const char32_t r = d.first;
    if (isInvalid(d)) {
      const auto byte = static_cast<unsigned char>(text[0]);
      out += "\\x";
      out += kLowerHex[byte >> 4];
      out += kLowerHex[byte & 0xF];
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintable(r)) {
      out.append(text.substr(0, d.second));
    } else {
      int digits = 0;
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            digits = 2;
          } else if (r < 0x10000) {
            out += "\\u";
            digits = 4;
          } else {
            out += "\\U";
            digits = 8;
          }
      }
      for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
        out += kLowerHex[(r >> shift) & 0xF];
    }
    text.remove_prefix(d.second);
  }
  out += '"';
  return out;
}

}  // namespace tessarind::operations
