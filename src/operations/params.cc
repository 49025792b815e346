/*
 * Turns request parameters into ImageOptions, from either the query string or a pipeline step's
 * JSON "params" object. Each parameter name maps through a table to one coercion. The coercion
 * reads the value as a ParamValue (query text, JSON value or whole number) through the coerceType
 * readers, checks its range and writes its field; some coercions also set a presence flag in
 * IsDefinedField. Both builders start from the same preset, skip names not in the table, stop at
 * the first refused parameter and wrap its failure with the parameter's name and value. Lookups
 * are exact, so only the table's lower-case names match.
 */
#include "operations/params.h"

#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

#include "operations/operations_json.h"
#include "operations/scalar.h"
#include "operations/text.h"
#include "operations/value_readers.h"

namespace tessarind::operations {
namespace {

using json = nlohmann::json;

// ---- typed values ----

// The text of a parameter value: a query value or a JSON string.
std::optional<std::string_view> textOf(const ParamValue& value) {
  // A null JSON pointer or a JSON value of any other type gives no text, so every coercion that
  // needs text refuses it as unsupported.
  if (const auto* text = std::get_if<std::string_view>(&value)) return *text;
  if (const auto* j = std::get_if<const json*>(&value); j && *j && (*j)->is_string())
    return std::string_view((*j)->get_ref<const std::string&>());
  return std::nullopt;
}

// The JSON number of a parameter value, held as a double.
std::optional<double> jsonNumberOf(const ParamValue& value) {
  // JSON integers and floats both come back as a double; JSON booleans do not count as numbers
  // here.
  if (const auto* j = std::get_if<const json*>(&value); j && *j && (*j)->is_number())
    return (*j)->get<double>();
  return std::nullopt;
}

// The nearest single-precision value, infinite beyond the float range.
float toFloat32(double d) {
  // Doubles at or beyond the midpoint between the largest float and 2^128 round to infinity under
  // round-to-nearest; copysign keeps the sign.
  constexpr double kRoundsToInfinity = 0x1.ffffffp127;  // halfway past the largest float
  if (std::isnan(d)) return std::numeric_limits<float>::quiet_NaN();
  if (std::fabs(d) >= kRoundsToInfinity)
    return std::copysign(std::numeric_limits<float>::infinity(),
                         static_cast<float>(d > 0 ? 1 : -1));
  // Between the largest float and that midpoint, the nearest float is the largest one, which is
  // returned here with its sign.
  if (std::fabs(d) > std::numeric_limits<float>::max())
    return std::copysign(std::numeric_limits<float>::max(), static_cast<float>(d > 0 ? 1 : -1));
  return static_cast<float>(d);
}

tl::unexpected<Failure> unsupported() { return Fail(ErrUnsupportedValue); }

// ---- field setters shared by the coercions ----

Status setInt(std::int64_t& field, const ParamValue& v) {
  // On failure the field keeps its old value; only the failure travels up.
  auto n = coerceTypeInt(v);
  if (!n) return Fail(std::move(n.error()));
  field = *n;
  return {};
}

// The presence flag is set only when the value was accepted.
Status setInt(std::int64_t& field, bool& given, const ParamValue& v) {
  auto s = setInt(field, v);
  if (s) given = true;
  return s;
}

// A negative value is refused as unsupported, and both the field and the flag stay untouched.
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
  // Unlike the other setters, a refused value empties the field instead of keeping the old text.
  if (!t) {
    field.clear();
    return Fail(std::move(t.error()));
  }
  field = std::move(*t);
  return {};
}

// Only text is accepted, so a JSON number or boolean is refused; whatever parseColor gives for the
// text is stored without a further check.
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
  // Text arrives from coerceTypeFloat as an absolute value, so "-0.5" becomes 0.5 while a JSON
  // -0.5 stays negative; the double is then narrowed with toFloat32.
  auto d = coerceTypeFloat(v);
  if (!d) return Fail(std::move(d.error()));
  o.Opacity = toFloat32(*d);
  return {};
}

Status coerceSigma(ImageOptions& o, const ParamValue& v) { return setFloat(o.Sigma, v); }
Status coerceMinAmpl(ImageOptions& o, const ParamValue& v) { return setFloat(o.MinAmpl, v); }

// A boolean parameter: its field, and the flag that records its presence
// where one is kept (the flags in IsDefinedField).
template <bool ImageOptions::*Field, bool IsDefinedField::*Given = nullptr>
Status coerceBool(ImageOptions& o, const ParamValue& v) {
  // Chosen at compile time: lossless and animated keep no presence flag, so they take the branch
  // that only sets the field.
  if constexpr (Given == nullptr) {
    return setBool(o.*Field, v);
  } else {
    return setBool(o.*Field, o.IsDefinedField.*Given, v);
  }
}

Status coerceText(ImageOptions& o, const ParamValue& v) { return setText(o.Text, v); }
Status coerceImage(ImageOptions& o, const ParamValue& v) { return setText(o.Image, v); }
Status coerceFont(ImageOptions& o, const ParamValue& v) { return setText(o.Font, v); }
Status coerceImageType(ImageOptions& o, const ParamValue& v) { return setText(o.Type, v); }
Status coerceAspectRatio(ImageOptions& o, const ParamValue& v) { return setText(o.AspectRatio, v); }
Status coerceFilename(ImageOptions& o, const ParamValue& v) { return setText(o.Filename, v); }

Status coerceColor(ImageOptions& o, const ParamValue& v) { return setColor(o.Color, v); }
Status coerceBackground(ImageOptions& o, const ParamValue& v) { return setColor(o.Background, v); }

// Colour space, gravity and extend accept any text and hand it to their parse function; only a
// value that is not text fails.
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
  // Set after the parse, so any gravity given as text counts as given.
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
  const auto kernel = imaging::ParseKernel(*text);
  // An unknown kernel name is refused instead of being mapped to a default; subsample below works
  // the same way.
  if (!kernel) return unsupported();
  o.Kernel = *kernel;
  return {};
}

Status coerceSubsample(ImageOptions& o, const ParamValue& v) {
  const auto text = textOf(v);
  if (!text) return unsupported();
  const auto mode = imaging::ParseSubsample(*text);
  if (!mode) return unsupported();
  o.Subsample = *mode;
  return {};
}

// parseJSONOperations reads the JSON text. Its failure, already prefixed "invalid operations JSON:
// ", passes up unchanged before parameterError wraps it.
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
  // Pages start at 1; 0 and negative values are refused.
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
  // The accepted range is (0, 10]: 10 itself passes, 0 does not.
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
  // Text is split as given. A number, whether JSON or a whole-number value, is first turned into
  // decimal text, so 5 and 5.7 both become "5" and pad every side by 5.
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
  // count is the index of the part being read. Reaching 4 before a fifth part is parsed refuses
  // it, so at most four parts are kept.
  for (std::size_t start = 0;; ++count) {
    const std::size_t comma = text.find(',', start);
    if (count == 4) return unsupported();
    // With no comma left, comma - start is huge and substr stops at the end of the text. Each part
    // is trimmed and must be a decimal from 0 to 10000.
    const auto side = parseDecimalInt(trimSpace(text.substr(start, comma - start)));
    if (!side || *side < 0 || *side > 10000) return unsupported();
    sides[count] = *side;
    if (comma == std::string_view::npos) {
      ++count;
      break;
    }
    start = comma + 1;
  }
  // One part pads all four sides and two parts alternate, so "10, 20" gives {10, 20, 10, 20};
  // three parts are refused.
  switch (count) {
    case 1: o.Padding = {sides[0], sides[0], sides[0], sides[0]}; return {};
    case 2: o.Padding = {sides[0], sides[1], sides[0], sides[1]}; return {};
    case 4: o.Padding = sides; return {};
    default: return unsupported();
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
  {"flip",         coerceBool<&ImageOptions::Flip, &IsDefinedField::Flip>},
  {"flop",         coerceBool<&ImageOptions::Flop, &IsDefinedField::Flop>},
  {"nocrop",       coerceBool<&ImageOptions::NoCrop, &IsDefinedField::NoCrop>},
  {"noprofile",    coerceBool<&ImageOptions::NoProfile, &IsDefinedField::NoProfile>},
  {"norotation",   coerceBool<&ImageOptions::NoRotation, &IsDefinedField::NoRotation>},
  {"noreplicate",  coerceBool<&ImageOptions::NoReplicate, &IsDefinedField::NoReplicate>},
  {"force",        coerceBool<&ImageOptions::Force, &IsDefinedField::Force>},
  {"embed",        coerceBool<&ImageOptions::Embed, &IsDefinedField::Embed>},
  {"stripmeta",    coerceBool<&ImageOptions::StripMetadata, &IsDefinedField::StripMetadata>},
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
  {"interlace",    coerceBool<&ImageOptions::Interlace, &IsDefinedField::Interlace>},
  {"aspectratio",  coerceAspectRatio},
  {"palette",      coerceBool<&ImageOptions::Palette, &IsDefinedField::Palette>},
  {"speed",        coerceSpeed},
  {"lossless",     coerceBool<&ImageOptions::Lossless>},
  {"kernel",       coerceKernel},
  {"page",         coercePage},
  {"density",      coerceDensity},
  {"animated",     coerceBool<&ImageOptions::Animated>},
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
  // Both builders start here, so a request that never sets extend gets ExtendCopy rather than
  // ImageOptions' own default.
  ImageOptions o;
  o.Extend = imaging::ExtendCopy;
  return o;
}

Failure parameterError(std::string_view name, std::string_view shown, const Failure& why) {
  // The underlying failure's code is kept and only its text is rewritten: error while processing
  // parameter "page" with value ..., error: followed by the inner message.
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
  // dump(-1) gives compact text, and the replace handler substitutes invalid UTF-8 instead of
  // throwing on it while the message is built.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// ---- public interface ----

const std::map<std::string_view, Coercion>& paramCoercions() {
  // Built once on first use under the language's thread-safe static initialisation; the rows hold
  // distinct names, so emplace keeps all 50.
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
  // Names missing from the table are ignored, and only the first value of a repeated name is read;
  // a name with no values is coerced as empty text.
  for (const auto& [name, values] : query) {
    const auto found = table.find(name);
    if (found == table.end()) continue;
    const std::string_view value =
        values.empty() ? std::string_view() : std::string_view(values.front());
    // The first refused parameter ends the build; later ones are not checked.
    if (auto s = found->second(o, ParamValue(value)); !s)
      return Fail(parameterError(name, operations::quoted(value), s.error()));
  }
  return o;
}

Expected<ImageOptions> buildParamsFromOperation(const PipelineOperation& step) {
  ImageOptions o = presetOptions();
  // Absent or non-object params yield the preset options with no error.
  if (!step.Params || !step.Params->is_object()) return o;
  const auto& table = paramCoercions();
  for (auto it = step.Params->begin(); it != step.Params->end(); ++it) {
    const auto found = table.find(it.key());
    if (found == table.end()) continue;
    const json& value = it.value();
    // The value is passed as a pointer into step.Params, which outlives this call.
    if (auto s = found->second(o, ParamValue(&value)); !s)
      return Fail(parameterError(it.key(), showJSON(value), s.error()));
  }
  return o;
}

Expected<std::int64_t> coerceTypeInt(const ParamValue& value) {
  // Text goes through parseInt, and a plain whole number is returned as it is.
  if (const auto text = textOf(value)) return parseInt(*text);
  if (const auto* whole = std::get_if<std::int64_t>(&value)) return *whole;
  if (const auto number = jsonNumberOf(value)) {
    // A JSON number is truncated toward zero before the range check, so 3.9 gives 3 and -3.9 gives
    // -3. -2^63 itself passes, while 2^63 and NaN (which fails both comparisons) are refused.
    const double cut = std::trunc(*number);
    // Beyond the 64-bit range a value is refused, not saturated.
    if (!(cut >= -0x1p63 && cut < 0x1p63)) return unsupported();
    return static_cast<std::int64_t>(cut);
  }
  return unsupported();
}

Expected<double> coerceTypeFloat(const ParamValue& value) {
  if (const auto text = textOf(value)) {
    // Empty text counts as 0.0 instead of an error, and parsed text loses its sign, so "-2.5"
    // gives 2.5; whole numbers and JSON numbers keep theirs.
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
  // A JSON string goes through parseBool like query text, while a JSON number or null is refused.
  if (const auto text = textOf(value)) return parseBool(*text);
  if (const auto* j = std::get_if<const json*>(&value); j && *j && (*j)->is_boolean())
    return (*j)->get<bool>();
  return unsupported();
}

Expected<std::string> coerceTypeString(const ParamValue& value) {
  // Only text counts; a JSON number is not turned into a string.
  if (const auto text = textOf(value)) return std::string(*text);
  return unsupported();
}

}  // namespace tessarind::operations
