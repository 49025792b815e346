#include "imaging/process.h"

#include <vector>

#include "imaging/cancel_watch.h"
#include "imaging/gainmap.h"
#include "imaging/load.h"
#include "imaging/save.h"
#include "imaging/transform.h"

namespace tessarind::imaging {
namespace {

// Decoding every frame of an animation makes one image of all of them: its
// pixels, the canvas times the frames, count against the limit before any is
// decoded. Read from the first frame's header and the frame count.
Status CheckFrames(const Options& o, const Metadata& m) {
  const double pixels = static_cast<double>(m.Size.Width) * static_cast<double>(m.Size.Height) *
                        static_cast<double>(m.Pages);
  if (o.MaxPixels > 0 && pixels > o.MaxPixels) return Fail(ErrResolutionTooBig);
  return {};
}

// A gain map counts against the limit like its picture, from its header,
// before anything of it is decoded.
Status CheckGainmap(const Options& o, const Gainmap* g) {
  if (!g || o.MaxPixels <= 0) return {};
  const double pixels = static_cast<double>(vips_image_get_width(g->img.get())) *
                        static_cast<double>(vips_image_get_height(g->img.get()));
  if (pixels > o.MaxPixels) return Fail(ErrResolutionTooBig);
  return {};
}

}  // namespace

ImageType defaultOutputType(const Source& source) {
  if (CanSave(source.Type())) return source.Type();
  return source.Metadata().Alpha ? ImageType::PNG : ImageType::JPEG;
}

bool keepsGainmap(const Options& o) {
  return o.Type == ImageType::JPEG && o.Interpretation == InterpretationSRGB;
}

Size frameSize(VipsImage* image, bool animated) {
  const std::int64_t width = vips_image_get_width(image);
  const int page_height = animated ? intField(image, VIPS_META_PAGE_HEIGHT) : 0;
  return {width, page_height > 0 ? page_height : vips_image_get_height(image)};
}

bool Source::animates(const Options& o, ImageType type) const {
  if (!canAnimate(type)) return false;
  if (animated_) return true;
  return o.Animated && o.Page == 0 && metadata_.Pages > 1 && !Bytes().empty() &&
         canAnimate(metadata_.Type);
}

Status transformFrames(ImageRef& image, const Options& o) {
  const std::int64_t height = vips_image_get_height(image.get());
  const std::int64_t width = vips_image_get_width(image.get());
  std::int64_t ph = intField(image.get(), VIPS_META_PAGE_HEIGHT);
  if (ph <= 0 || height % ph != 0) ph = height;
  const std::int64_t n = height / ph;

  std::vector<ImageRef> frames;
  frames.reserve(static_cast<size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    if (auto c = checkCancel(o.Cancel); !c) return c;
    VipsImage* cut = nullptr;
    if (vips_extract_area(image.get(), &cut, 0, static_cast<int>(ph * i), static_cast<int>(width),
                          static_cast<int>(ph), nullptr) != 0)
      return Fail(VipsError());
    ImageRef frame = ImageRef::Adopt(cut);
    auto s = transformImage(frame, {}, ImageType::UnknownType, o);
    frames.push_back(std::move(frame));
    if (!s) return s;
  }

  const double w0 = vips_image_get_width(frames.front().get());
  const double h0 = vips_image_get_height(frames.front().get());
  if (o.MaxPixels > 0 && w0 * h0 * static_cast<double>(n) > o.MaxPixels)
    return Fail(ErrResolutionTooBig);

  std::vector<VipsImage*> raw;
  raw.reserve(frames.size());
  for (const auto& f : frames) raw.push_back(f.get());
  VipsImage* joined = nullptr;
  if (vips_arrayjoin(raw.data(), &joined, static_cast<int>(raw.size()), "across", 1, nullptr) != 0)
    return Fail(VipsError());
  ImageRef strip = ImageRef::Adopt(joined);
  VipsImage* copy = nullptr;
  if (vips_copy(strip.get(), &copy, nullptr) != 0) return Fail(VipsError());
  strip = ImageRef::Adopt(copy);
  vips_image_set_int(strip.get(), VIPS_META_N_PAGES, static_cast<int>(n));
  vips_image_set_int(strip.get(), VIPS_META_PAGE_HEIGHT, static_cast<int>(h0));
  image = std::move(strip);
  return {};
}

Expected<Source::Run> Source::run(Options& o) {
  const ImageType type = o.Type != ImageType::UnknownType ? o.Type : defaultOutputType(*this);
  if (!CanSave(type)) return Fail(ErrUnsupportedFormat);
  if (metadata_.Pages < o.Page) return Fail(ErrNoSuchPage);
  if (auto c = checkCancel(o.Cancel); !c) return Fail(c.error());
  o.Type = type;

  auto taken = image();
  if (!taken) return Fail(taken.error());
  Run r{std::move(*taken), nullptr, type, CancelWatch(o.Cancel)};
  r.watch.arm(r.image.get());

  const std::string_view bytes = Bytes();
  if ((o.Page > 1 || o.Density > 0) && !bytes.empty()) {
    auto page = openPage(bytes, metadata_.Type, o.Page, o.Density);
    if (!page) return Fail(page.error());
    r.image = std::move(*page);
    r.watch.arm(r.image.get());
  }

  if (animates(o, type)) {
    if (!bytes.empty()) {
      if (auto s = CheckFrames(o, metadata_); !s) return Fail(s.error());
      auto all = decode(bytes, LoadOptions{.fail = true, .n = -1});
      if (!all) return Fail(ErrUnsupportedFormat);
      r.image = std::move(*all);
      r.watch.arm(r.image.get());
    }
    if (auto s = transformFrames(r.image, o); !s) return Fail(unlessCancelled(o.Cancel, s.error()));
    return r;  // animations never keep a gain map
  }

  if (keepsGainmap(o)) {
    auto gain = gainmap();
    if (!gain) return Fail(gain.error());
    r.gain = std::move(*gain);
    if (auto s = CheckGainmap(o, r.gain.get()); !s) return Fail(s.error());
  }
  auto s = transformImage(r.image, bytes, metadata_.Type, o, r.gain.get());
  if (!s) return Fail(unlessCancelled(o.Cancel, s.error()));
  return r;
}

Expected<Result> Source::Process(Options o) {
  if (stripMetadata_) o.StripMetadata = true;
  if (noProfile_) o.NoProfile = true;
  auto r = run(o);
  if (!r) return Fail(r.error());
  if (auto c = checkCancel(o.Cancel); !c) return Fail(c.error());
  if (r->gain) r->watch.arm(r->gain->img.get());
  if (auto s = attachGainmap(r->image, r->gain.get()); !s)
    return Fail(unlessCancelled(o.Cancel, s.error()));
  const imaging::Size size = frameSize(r->image.get(), animates(o, r->type));
  auto body = save(r->image, r->type, o);
  if (!body) return Fail(unlessCancelled(o.Cancel, body.error()));
  return Result{std::move(*body), r->type, size};
}

Expected<Source> Source::Transform(Options o) {
  auto r = run(o);
  if (!r) return Fail(r.error());
  const bool strip = o.StripMetadata || stripMetadata_;
  const bool no_profile = o.NoProfile || noProfile_;
  Options colours;
  colours.StripMetadata = strip;
  colours.NoProfile = no_profile;
  colours.Interpretation = o.Interpretation;
  if (auto s = convertColors(r->image, colours); !s) return Fail(s.error());

  Source next;
  next.animated_ = animates(o, r->type);
  next.keepalive_ = buf_ ? buf_ : keepalive_;
  next.metadata_ = metadataOf(r->image.get(), r->type);
  next.metadata_.Size = frameSize(r->image.get(), next.animated_);
  next.transformed_ = std::move(r->image);
  next.gain_ = std::move(r->gain);
  next.stripMetadata_ = strip;
  next.noProfile_ = no_profile;
  return next;
}

Expected<Result> Process(std::string bytes, Options o) {
  auto source = NewSource(std::move(bytes));
  if (!source) return Fail(source.error());
  return source->Process(std::move(o));
}

}  // namespace tessarind::imaging
