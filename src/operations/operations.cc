#include "operations/operations.h"

#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "imaging/geometry.h"
#include "operations/engine_call_hook.h"
#include "operations/options.h"

namespace tessarind::operations {

namespace {

#ifdef TESSARIND_TEST_HOOKS
// Compiled only into the test build: the release build has no hook.
EngineCallHook& engineCallHook() {
  static EngineCallHook hook;
  return hook;
}
#endif

// What an engine call that threw instead of returning becomes: the thrown
// error itself, the exception's text, or a fixed text for anything else. Call
// only from inside a catch block.
Failure failureFromAbort() {
  try {
    throw;
  } catch (const Failure& f) {
    return f;
  } catch (const Error& e) {
    return e;
  } catch (const imaging::Error& e) {
    return e;
  } catch (const std::exception& e) {
    return Failure::Plain(e.what());
  } catch (...) {
    return Failure::Plain("libvips internal error");
  }
}

// Runs one engine call under the abort guard: whatever it throws fails this
// call alone, and the caller's source stays as it was handed in.
template <class Call>
auto guarded([[maybe_unused]] std::string_view name, [[maybe_unused]] const imaging::Options& o,
             Call&& call) -> Expected<typename decltype(call())::value_type> {
  try {
#ifdef TESSARIND_TEST_HOOKS
    if (const auto& hook = engineCallHook()) hook(name, o);
#endif
    auto r = call();
    if (!r) return Fail(r.error());
    return std::move(*r);
  } catch (...) {
    return Fail(failureFromAbort());
  }
}

// The formats whose encoders may fail on an image that JPEG still takes.
bool retriesAsJPEG(imaging::ImageType t) {
  return t == imaging::ImageType::WEBP || t == imaging::ImageType::HEIF ||
         t == imaging::ImageType::AVIF || t == imaging::ImageType::JXL;
}

tl::unexpected<Failure> badRequest(std::string_view message) {
  return Fail(NewError(message, 400));
}

// Rounds to the nearest integer, half away from zero, clamped to the 64-bit
// range (NaN gives 0). Not imaging::roundFloat: that one adds 0.5 and takes the
// floor, so 0.49999999999999994 and odd values above 2^52 come out one too
// high, while a fit size is the exact nearest integer of its quotient.
std::int64_t roundToInt64(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kTwo63 = 9223372036854775808.0;
  if (v >= kTwo63) return std::numeric_limits<std::int64_t>::max();
  if (v < -kTwo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::round(v));
}

// The product of two 64-bit integers, wrapping on overflow as two's
// complement hardware does (signed overflow itself would be undefined).
std::int64_t wrappingProduct(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

// The box that Fit asks the engine for: the image's size as the engine will
// see it (after the EXIF orientation and the requested rotation) fitted into
// the requested box.
std::pair<std::int64_t, std::int64_t> fitSize(const imaging::Metadata& m, const ImageOptions& o) {
  std::int64_t w = m.Size.Width;
  std::int64_t h = m.Size.Height;
  if (!o.NoRotation && m.Orientation >= 5) std::swap(w, h);
  const std::int64_t quarter = imaging::normalizeAngle(o.Rotate);
  if (quarter == 90 || quarter == 270) std::swap(w, h);
  return calculateDestinationFitDimension(w, h, o.Width, o.Height);
}

imaging::Watermark textWatermark(const ImageOptions& o) {
  imaging::Watermark w;
  w.Text = o.Text;
  w.Font = o.Font;
  w.Width = o.TextWidth;
  w.DPI = o.DPI;
  w.Margin = o.Margin;
  w.Opacity = o.Opacity;
  w.NoReplicate = o.NoReplicate;
  if (o.Color.size() >= 3) {
    // The text is drawn opaque: a fourth component of the colour is ignored.
    w.Background = imaging::Color{.R = o.Color[0], .G = o.Color[1], .B = o.Color[2]};
  }
  w.Placement.Gravity = o.Gravity;
  w.Placement.Set = o.IsDefinedField.Gravity;
  w.Placement.Left = o.Left;
  w.Placement.Top = o.Top;
  w.Placement.Absolute = o.IsDefinedField.Left || o.IsDefinedField.Top;
  w.Placement.Margin = o.Margin;
  return w;
}

imaging::WatermarkImage imageWatermark(const ImageOptions& o, std::string bytes) {
  imaging::WatermarkImage w;
  w.Buf = std::move(bytes);
  w.Left = o.Left;
  w.Top = o.Top;
  w.Opacity = o.Opacity;
  w.Scale = o.Scale;
  w.Margin = o.Margin;
  // Tiling is asked for only by an explicit noreplicate=false.
  w.Replicate = o.IsDefinedField.NoReplicate && !o.NoReplicate;
  w.Placement.Gravity = o.Gravity;
  w.Placement.Set = o.IsDefinedField.Gravity;
  w.Placement.Margin = o.Margin;
  return w;
}

}  // namespace

#ifdef TESSARIND_TEST_HOOKS
void SetEngineCallHookForTests(EngineCallHook hook) { engineCallHook() = std::move(hook); }
#endif

// ---- the engine call ----

Expected<Image> Process(imaging::Source& source, imaging::Options o, bool intermediate) {
  if (intermediate) {
    auto next = guarded("transform", o, [&] { return source.Transform(o); });
    if (!next) return Fail(std::move(next.error()));
    Image image;
    image.Source = std::make_unique<imaging::Source>(std::move(*next));
    return image;
  }

  auto result = guarded("process", o, [&] { return source.Process(o); });
  if (!result && result.error().Is(imaging::ErrEncode) && retriesAsJPEG(o.Type)) {
    o.Type = imaging::ImageType::JPEG;
    result = guarded("retry", o, [&] { return source.Process(o); });
  }
  if (!result) return Fail(std::move(result.error()));

  Image image;
  image.Body = std::move(result->Body);
  image.Mime = std::string(imaging::MIME(result->Type));
  image.Width = result->Size.Width;
  image.Height = result->Size.Height;
  return image;
}

std::pair<std::int64_t, std::int64_t> calculateDestinationFitDimension(std::int64_t iw,
                                                                       std::int64_t ih,
                                                                       std::int64_t fw,
                                                                       std::int64_t fh) {
  std::int64_t width = 0;
  std::int64_t height = 0;
  if (wrappingProduct(fw, ih) < wrappingProduct(fh, iw)) {
    width = fw;
    height =
        roundToInt64(static_cast<double>(fw) * static_cast<double>(ih) / static_cast<double>(iw));
  } else {
    height = fh;
    width =
        roundToInt64(static_cast<double>(fh) * static_cast<double>(iw) / static_cast<double>(ih));
  }
  if (width <= 0) width = 1;
  if (height <= 0) height = 1;
  return {width, height};
}

// ---- the operations ----

Expected<Image> Resize(imaging::Source& source, ImageOptions o) {
  if (o.Width == 0 && o.Height == 0) return badRequest("Missing required param: height or width");
  imaging::Options opts = ImagingOptions(o);
  opts.Embed = true;
  if (o.IsDefinedField.NoCrop) opts.Crop = !o.NoCrop;
  return Process(source, std::move(opts), o.Intermediate);
}

Expected<Image> Fit(imaging::Source& source, ImageOptions o) {
  if (o.Width == 0 || o.Height == 0) return badRequest("Missing required params: height, width");
  const imaging::Metadata m = source.Metadata();
  if (m.Size.Width == 0 || m.Size.Height == 0)
    return Fail(NewError("Width or height of requested image is zero", 406));
  std::tie(o.Width, o.Height) = fitSize(m, o);
  imaging::Options opts = ImagingOptions(o);
  opts.Embed = true;
  return Process(source, std::move(opts), o.Intermediate);
}

Expected<Image> Enlarge(imaging::Source& source, ImageOptions o) {
  if (o.Width == 0 || o.Height == 0) return badRequest("Missing required params: height, width");
  imaging::Options opts = ImagingOptions(o);
  opts.Enlarge = true;
  opts.Crop = !o.NoCrop;  // crops unless nocrop=true, given or not
  return Process(source, std::move(opts), o.Intermediate);
}

Expected<Image> Extract(imaging::Source& source, ImageOptions o) {
  if (o.AreaWidth == 0 || o.AreaHeight == 0)
    return badRequest("Missing required params: areawidth or areaheight");
  imaging::Options opts = ImagingOptions(o);
  opts.Top = o.Top;
  opts.Left = o.Left;
  opts.AreaWidth = o.AreaWidth;
  opts.AreaHeight = o.AreaHeight;
  return Process(source, std::move(opts), o.Intermediate);
}

Expected<Image> Crop(imaging::Source& source, ImageOptions o) {
  if (o.Width == 0 && o.Height == 0) return badRequest("Missing required param: height or width");
  imaging::Options opts = ImagingOptions(o);
  opts.Crop = true;
  return Process(source, std::move(opts), o.Intermediate);
}

Expected<Image> SmartCrop(imaging::Source& source, ImageOptions o) {
  if (o.Width == 0 && o.Height == 0) return badRequest("Missing required param: height or width");
  imaging::Options opts = ImagingOptions(o);
  opts.Crop = true;
  opts.Gravity = imaging::GravitySmart;  // whatever "gravity" said
  return Process(source, std::move(opts), o.Intermediate);
}

Expected<Image> Rotate(imaging::Source& source, ImageOptions o) {
  if (o.Rotate == 0) return badRequest("Missing required param: rotate");
  return Process(source, ImagingOptions(o), o.Intermediate);
}

Expected<Image> AutoRotate(imaging::Source& source, ImageOptions o) {
  // Every parameter is ignored, the output type, quality and pixel limit
  // included: the engine's defaults apply the EXIF orientation and re-encode.
  imaging::Options opts;
  opts.Cancel = o.Cancel;
  return Process(source, std::move(opts), o.Intermediate);
}

Expected<Image> Flip(imaging::Source& source, ImageOptions o) {
  imaging::Options opts = ImagingOptions(o);
  opts.Flip = true;
  return Process(source, std::move(opts), o.Intermediate);
}

Expected<Image> Flop(imaging::Source& source, ImageOptions o) {
  imaging::Options opts = ImagingOptions(o);
  opts.Flop = true;
  return Process(source, std::move(opts), o.Intermediate);
}

Expected<Image> Thumbnail(imaging::Source& source, ImageOptions o) {
  if (o.Width == 0 && o.Height == 0) return badRequest("Missing required params: width or height");
  return Process(source, ImagingOptions(o), o.Intermediate);
}

Expected<Image> Zoom(imaging::Source& source, ImageOptions o) {
  if (o.Factor == 0) return badRequest("Missing required param: factor");
  const bool area = o.Top > 0 || o.Left > 0;
  if (area && o.AreaWidth == 0 && o.AreaHeight == 0)
    return badRequest("Missing required params: areawidth, areaheight");
  imaging::Options opts = ImagingOptions(o);
  opts.Zoom = o.Factor;
  if (area) {
    opts.Top = o.Top;
    opts.Left = o.Left;
    opts.AreaWidth = o.AreaWidth;
    opts.AreaHeight = o.AreaHeight;
    if (o.IsDefinedField.NoCrop) opts.Crop = !o.NoCrop;
  }
  return Process(source, std::move(opts), o.Intermediate);
}

Expected<Image> Convert(imaging::Source& source, ImageOptions o) {
  if (o.Type.empty()) return badRequest("Missing required param: type");
  if (!imaging::CanSave(imaging::ParseType(o.Type)))
    return badRequest("Invalid image type: " + o.Type);
  return Process(source, ImagingOptions(o), o.Intermediate);
}

Expected<Image> Watermark(imaging::Source& source, ImageOptions o) {
  if (o.Text.empty()) return badRequest("Missing required param: text");
  imaging::Options opts = ImagingOptions(o);
  opts.Watermark = textWatermark(o);
  opts.Gravity = imaging::GravityCentre;  // "gravity" places the text, not the image
  return Process(source, std::move(opts), o.Intermediate);
}

Expected<Image> WatermarkImage(imaging::Source& source, ImageOptions o) {
  if (o.Image.empty()) return badRequest("Missing required param: image");
  // The overlay was fetched before the image work (the image work reads no
  // file and fetches nothing); without one the image names no usable source.
  auto bytes =
      o.Overlay ? std::move(*o.Overlay) : Expected<std::string>(Fail(ErrImageParamSource()));
  if (!bytes) return Fail(std::move(bytes.error()));
  if (bytes->empty()) return badRequest("Unable to read watermark image");
  imaging::Options opts = ImagingOptions(o);
  opts.WatermarkImage = imageWatermark(o, std::move(*bytes));
  opts.Gravity = imaging::GravityCentre;  // "gravity" places the overlay, not the image
  return Process(source, std::move(opts), o.Intermediate);
}

Expected<Image> GaussianBlur(imaging::Source& source, ImageOptions o) {
  if (o.Sigma == 0 && o.MinAmpl == 0) return badRequest("Missing required param: sigma or minampl");
  return Process(source, ImagingOptions(o), o.Intermediate);
}

Expected<Image> Info(imaging::Source& source, ImageOptions /*o*/) {
  const imaging::Metadata m = source.Metadata();
  nlohmann::ordered_json info;
  info["width"] = m.Size.Width;
  info["height"] = m.Size.Height;
  info["type"] = imaging::String(m.Type);
  info["space"] = m.Space;
  info["hasAlpha"] = m.Alpha;
  info["hasProfile"] = m.Profile;
  info["channels"] = m.Channels;
  info["orientation"] = m.Orientation;
  info["pages"] = m.Pages;
  Image image;
  image.Body = info.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  image.Mime = "application/json";
  return image;
}

// ---- the step names ----

const std::map<std::string_view, Operation>& operationsByName() {
  static const std::map<std::string_view, Operation> table{
      {"crop", Crop},
      {"resize", Resize},
      {"enlarge", Enlarge},
      {"extract", Extract},
      {"rotate", Rotate},
      {"autorotate", AutoRotate},
      {"flip", Flip},
      {"flop", Flop},
      {"thumbnail", Thumbnail},
      {"zoom", Zoom},
      {"convert", Convert},
      {"watermark", Watermark},
      {"watermarkImage", WatermarkImage},
      {"blur", GaussianBlur},
      {"smartcrop", SmartCrop},
      {"fit", Fit},
  };
  return table;
}

}  // namespace tessarind::operations
