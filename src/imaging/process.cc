#include "imaging/process.h"

#include <climits>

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

namespace {

// Frame `i` of a strip of frames `page_height` rows high.
Expected<ImageRef> cutFrame(VipsImage* strip, std::int64_t i, std::int64_t page_height) {
  VipsImage* cut = nullptr;
  if (vips_extract_area(strip, &cut, 0, vipsInt(page_height * i), vips_image_get_width(strip),
                        vipsInt(page_height), nullptr) != 0)
    return Fail(VipsError());
  return ImageRef::Adopt(cut);
}

// An output strip in memory for `n` frames shaped like `first`, with its
// header and metadata. Its pixels are written frame by frame.
Expected<ImageRef> newStrip(VipsImage* first, std::int64_t n) {
  if (first->Ysize * n > INT_MAX)
    return Fail(Error(make_error_code(Errc::kVips), "image too large"));
  ImageRef strip = ImageRef::Adopt(vips_image_new_memory());
  VipsImage* in[] = {first, nullptr};
  if (vips_image_pipeline_array(strip.get(), VIPS_DEMAND_STYLE_THINSTRIP, in) != 0)
    return Fail(VipsError());
  vips_image_init_fields(strip.get(), first->Xsize, vipsInt(first->Ysize * n), first->Bands,
                         first->BandFmt, first->Coding, first->Type, first->Xres, first->Yres);
  if (vips_image_write_prepare(strip.get()) != 0) return Fail(VipsError());
  return strip;
}

bool sameShape(VipsImage* frame, VipsImage* strip, std::int64_t page_height) {
  return frame->Xsize == strip->Xsize && frame->Ysize == page_height &&
         frame->Bands == strip->Bands && frame->BandFmt == strip->BandFmt &&
         frame->Coding == strip->Coding;
}

// Computes `frame` into rows [top, top + its height) of `strip`.
Status writeFrame(VipsImage* frame, VipsImage* strip, std::int64_t top) {
  const size_t bytes = VIPS_IMAGE_SIZEOF_LINE(strip) * static_cast<size_t>(frame->Ysize);
  ImageRef rows = ImageRef::Adopt(vips_image_new_from_memory(VIPS_IMAGE_ADDR(strip, 0, top), bytes,
                                                             frame->Xsize, frame->Ysize,
                                                             frame->Bands, frame->BandFmt));
  if (!rows || vips_image_write(frame, rows.get()) != 0) return Fail(VipsError());
  return {};
}

}  // namespace

// Each frame is cut, processed and computed into its place in the output
// strip before the next one is cut. libvips links every image to the images
// it is made from, and walks those lists whenever it starts work on an image:
// all frames alive at once, hanging on the one input strip and joined into
// one output, made every frame's work cost time in proportion to the number
// of frames. One frame at a time keeps the lists short.
Status transformFrames(ImageRef& image, const Options& o) {
  const std::int64_t height = vips_image_get_height(image.get());
  std::int64_t ph = intField(image.get(), VIPS_META_PAGE_HEIGHT);
  if (ph <= 0 || height % ph != 0) ph = height;
  const std::int64_t n = height / ph;

  ImageRef strip;
  std::int64_t h0 = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    if (auto c = checkCancel(o.Cancel); !c) return c;
    auto frame = cutFrame(image.get(), i, ph);
    if (!frame) return Fail(frame.error());
    if (auto s = transformImage(*frame, {}, ImageType::UnknownType, o); !s) return s;
    VipsImage* const f = frame->get();
    if (i == 0) {
      // Every frame comes out of the same steps at the same size: the limit
      // over all of them is known before any pixel is computed.
      h0 = f->Ysize;
      if (o.MaxPixels > 0 && double(f->Xsize) * double(h0) * double(n) > o.MaxPixels)
        return Fail(ErrResolutionTooBig);
      auto made = newStrip(f, n);
      if (!made) return Fail(made.error());
      strip = std::move(*made);
    } else if (!sameShape(f, strip.get(), h0)) {
      return Fail(Error(make_error_code(Errc::kVips), "animation frames differ in size"));
    }
    // A frame whose pixels cannot be computed fails as the encoder that
    // computed them used to.
    if (auto s = writeFrame(f, strip.get(), h0 * i); !s)
      return Fail(WrapError(ErrEncode, "as " + std::string(String(o.Type)), s.error()));
  }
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
