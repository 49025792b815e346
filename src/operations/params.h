#pragma once

// The parameter table: fifty named parameters, from a query string or from the
// "params" object of a pipeline step, each checked by its coercion and written
// into one ImageOptions record. The readers it uses have files of their own:
// numbers and booleans (scalar.h), colours and named values (value_readers.h),
// the "operations" JSON (operations_json.h).

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "imaging/source.h"
#include "imaging/types.h"
#include "operations/error.h"
#include "operations/query.h"

namespace tessarind::operations {

struct Image;
struct ImageOptions;

// An operation: one opened image (borrowed, never closed here) and the options
// of one request or pipeline step in; an Image or a Failure out.
using Operation = Expected<Image> (*)(imaging::Source& source, ImageOptions options);

// Which of sixteen parameters were present, whatever their value.
struct IsDefinedField {
  bool Flip = false;
  bool Flop = false;
  bool Force = false;
  bool Embed = false;
  bool NoCrop = false;
  bool NoReplicate = false;
  bool NoRotation = false;
  bool NoProfile = false;
  bool StripMetadata = false;
  bool Interlace = false;
  bool Palette = false;
  bool Gravity = false;
  bool Top = false;
  bool Left = false;
  bool FocusX = false;
  bool FocusY = false;
  friend bool operator==(const IsDefinedField&, const IsDefinedField&) = default;
};

struct PipelineOperation;
using PipelineOperations = std::vector<PipelineOperation>;

// An image watermark's overlay fetched before the image work: its bytes, or
// the failure to answer when the watermark runs; none: not fetched.
using FetchedOverlay = std::optional<Expected<std::string>>;

// The options of one request or one pipeline step. An absent parameter leaves
// its field at zero, except Extend, which the builders preset to copy.
struct ImageOptions {
  operations::IsDefinedField IsDefinedField;
  double MaxPixels = 0;       // not a parameter: the pixel limit (image handler, pipeline)
  bool Intermediate = false;  // not a parameter: every pipeline step but the last
  // Not a parameter: the watermark's overlay named by "image" when it was
  // fetched before the image work; none: the image names no usable source.
  FetchedOverlay Overlay;
  // Not a parameter: the request's cancellation (image handler, pipeline);
  // not owned, null when none.
  const imaging::Cancellation* Cancel = nullptr;
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::int64_t AreaWidth = 0;
  std::int64_t AreaHeight = 0;
  std::int64_t Quality = 0;
  std::int64_t Compression = 0;
  std::int64_t Rotate = 0;
  std::int64_t Top = 0;
  std::int64_t Left = 0;
  std::int64_t Margin = 0;
  std::int64_t Factor = 0;
  std::int64_t DPI = 0;
  std::int64_t TextWidth = 0;
  bool Flip = false;
  bool Flop = false;
  bool Force = false;
  bool Embed = false;
  bool NoCrop = false;
  bool NoReplicate = false;
  bool NoRotation = false;
  bool NoProfile = false;
  bool StripMetadata = false;
  float Opacity = 0;
  double Sigma = 0;
  double MinAmpl = 0;
  std::string Text;
  std::string Image;
  std::string Font;
  std::string Type;
  std::string AspectRatio;
  std::vector<std::uint8_t> Color;       // empty: none
  std::vector<std::uint8_t> Background;  // empty: none
  bool Interlace = false;
  bool Palette = false;
  bool Lossless = false;
  std::int64_t Speed = 0;
  imaging::Kernel Kernel = imaging::KernelDefault;
  std::int64_t Page = 0;
  std::int64_t Density = 0;
  bool Animated = false;
  double Scale = 0;
  std::array<std::int64_t, 4> Padding{};  // top, right, bottom, left
  imaging::Subsample Subsample = imaging::SubsampleAuto;
  std::int64_t FocusX = 0;
  std::int64_t FocusY = 0;
  std::string Filename;
  imaging::Extend Extend = imaging::ExtendBlack;
  imaging::Gravity Gravity = imaging::GravityCentre;
  imaging::Interpretation Colorspace = imaging::InterpretationSRGB;
  PipelineOperations Operations;
};

// One step of the "operations" JSON.
struct PipelineOperation {
  std::string Name;                           // "operation"
  bool IgnoreFailure = false;                 // "ignore_failure"
  std::optional<nlohmann::json> Params;       // "params": an object; absent or null: none
  operations::ImageOptions ImageOptions;      // built during validation
  operations::Operation Operation = nullptr;  // found during validation
  FetchedOverlay Overlay;  // not in JSON: given to the step's options during validation
};

// A parameter value: a text (every query parameter, and JSON strings), a JSON
// value of a pipeline step (numbers are doubles), or a whole number passed by
// internal callers.
using ParamValue = std::variant<std::string_view, const nlohmann::json*, std::int64_t>;

// Checks one value and writes its field (and given-flag).
using Coercion = Status (*)(ImageOptions& o, const ParamValue& value);

// The parameter table: name (exact, case-sensitive) to coercion.
const std::map<std::string_view, Coercion>& paramCoercions();

// Builds the options from the query parameters, or from one pipeline step's
// "params". The first failing coercion ends the build with the error
// `error while processing parameter "<name>" with value <quoted>, error: <why>`
// (a plain Failure; a Failure of ErrUnsupportedValue keeps that identity).
Expected<ImageOptions> buildParamsFromQuery(const QueryParams& query);
Expected<ImageOptions> buildParamsFromOperation(const PipelineOperation& step);

// The integer rule; a JSON number is cut toward zero, and beyond the 64-bit
// range fails with ErrUnsupportedValue.
Expected<std::int64_t> coerceTypeInt(const ParamValue& value);
Expected<double> coerceTypeFloat(const ParamValue& value);
Expected<bool> coerceTypeBool(const ParamValue& value);
Expected<std::string> coerceTypeString(const ParamValue& value);

}  // namespace tessarind::operations
