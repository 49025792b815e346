/*
 * Turns a request's ImageOptions into the engine's imaging::Options and provides the aspect-ratio
 * helpers that this mapping calls. ImagingOptions copies the fields one by one, then derives the
 * background, the focus, the missing side and the blur. The aspect-ratio step runs
 * parseAspectRatio on the text (which parses its parts with WholeNumber), checks
 * shouldTransformByAspectRatio, and computes the side with transformByAspectRatio.
 */
#include "operations/options.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "imaging/geometry.h"
#include "operations/text.h"

namespace tessarind::operations {
namespace {

// An optional sign and digits, nothing else; 0 for anything else, values
// beyond the 64-bit range included.
std::int64_t WholeNumber(std::string_view s) {
  // A single leading plus is handled here because std::from_chars takes a minus sign but not a
  // plus; "+7" gives 7, while "++7", "+-7" and a lone "+" give 0.
  const bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return 0;
  std::int64_t v = 0;
  // An out-of-range value sets an error code and trailing characters leave end short, so "12px"
  // and "99999999999999999999" both give 0.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// Rounds half away from zero, saturating at the 64-bit limits.
std::int64_t Round(double v) { return imaging::roundFloat(v); }

}  // namespace

imaging::Options ImagingOptions(const ImageOptions& o) {
  imaging::Options e;
  e.Width = o.Width;
  e.Height = o.Height;
  e.Flip = o.Flip;
  e.Flop = o.Flop;
  e.Quality = o.Quality;
  e.Compression = o.Compression;
  e.NoAutoRotate = o.NoRotation;
  e.NoProfile = o.NoProfile;
  e.Force = o.Force;
  e.Gravity = o.Gravity;
  e.Embed = o.Embed;
  e.Extend = o.Extend;
  e.Interpretation = o.Colorspace;
  e.StripMetadata = o.StripMetadata;
  e.Type = imaging::ParseType(o.Type);
  e.Rotate = o.Rotate;
  e.Interlace = o.Interlace;
  e.Palette = o.Palette;
  e.Speed = o.Speed;
  e.Lossless = o.Lossless;
  e.Kernel = o.Kernel;
  e.Page = o.Page;
  e.Density = o.Density;
  e.Animated = o.Animated;
  e.MaxPixels = o.MaxPixels;
  e.Cancel = o.Cancel;
  e.Padding = o.Padding;
  e.Subsample = o.Subsample;

  // Fewer than three bytes leave the engine's default background; a three-byte colour gets an
  // opaque alpha of 255.
  if (o.Background.size() >= 3) {
    e.Background = {o.Background[0], o.Background[1], o.Background[2],
                    o.Background.size() >= 4 ? o.Background[3] : std::uint8_t{255}, true};
  }
  if (o.IsDefinedField.FocusX && o.IsDefinedField.FocusY) {
    e.FocusX = o.FocusX;
    e.FocusY = o.FocusY;
    e.HasFocus = true;
  }
  // Runs after Width and Height are copied, so the derived side lands in e; width 300, height 0
  // and "16:9" give r = 9/16 = 0.5625 and height round(168.75) = 169.
  if (shouldTransformByAspectRatio(e.Width, e.Height, o.AspectRatio)) {
    std::tie(e.Width, e.Height) =
        transformByAspectRatio(e.Width, e.Height, parseAspectRatio(o.AspectRatio));
  }
  if (o.Sigma > 0 || o.MinAmpl > 0) e.GaussianBlur = {o.Sigma, o.MinAmpl};
  return e;
}

std::optional<AspectRatio> parseAspectRatio(std::string_view text) {
  const std::string s = trimLower(text);
  std::vector<std::string_view> parts;
  std::string_view rest = s;
  // Every colon splits, so "4:3:2" yields three parts and only the first two are used; "16:" gives
  // {16, 0}, which transformByAspectRatio leaves unchanged.
  for (size_t colon; (colon = rest.find(':')) != std::string_view::npos;) {
    parts.push_back(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  parts.push_back(rest);
  if (parts.size() < 2) return std::nullopt;
  return AspectRatio{WholeNumber(parts[0]), WholeNumber(parts[1])};
}

bool shouldTransformByAspectRatio(std::int64_t width, std::int64_t height,
                                  std::string_view aspectratio) {
  return ((width != 0) != (height != 0)) && !aspectratio.empty();
}

std::pair<std::int64_t, std::int64_t> transformByAspectRatio(std::int64_t width,
                                                             std::int64_t height,
                                                             std::optional<AspectRatio> ratio) {
  if (!ratio || ratio->width <= 0 || ratio->height <= 0) return {width, height};
  const double r = static_cast<double>(ratio->height) / static_cast<double>(ratio->width);
  if (width != 0) return {width, Round(static_cast<double>(width) * r)};
  // Only the height is set here: height 90 with "16:9" gives width round(90 / 0.5625) = 160.
  return {Round(static_cast<double>(height) / r), height};
}

}  // namespace tessarind::operations
