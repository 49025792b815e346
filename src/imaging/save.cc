#include "imaging/save.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "imaging/cancel_watch.h"
#include "imaging/gainmap.h"
#include "imaging/jxl.h"
#include "imaging/load.h"
#include "imaging/vips.h"
#include "imaging/vips_owners.h"

namespace tessarind::imaging {
namespace {

// One libvips saver call with the options set one by one, so that an option
// is passed only when asked for. GObject would ignore a value outside an
// option's range (or an option the saver lacks) with nothing but a log
// message; here either fails the call, as libvips fails a bad argument.
class SaverCall {
 public:
  explicit SaverCall(const char* nickname)
      : nickname_(nickname), op_(vips_operation_new(nickname)) {}

  void Int(const char* name, std::int64_t value) {
    const GParamSpec* spec = Find(name);
    if (!spec) return;
    std::int64_t min = INT_MIN, max = INT_MAX;
    if (G_IS_PARAM_SPEC_INT(spec)) {
      min = G_PARAM_SPEC_INT(spec)->minimum;
      max = G_PARAM_SPEC_INT(spec)->maximum;
    }
    if (value < min || value > max) {
      Refuse(std::string("value ") + std::to_string(value) + " for " + name + " is out of range " +
             std::to_string(min) + " to " + std::to_string(max));
      return;
    }
    g_object_set(op_.get(), name, static_cast<int>(value), nullptr);
  }
  void Bool(const char* name, bool value) {
    if (Find(name)) g_object_set(op_.get(), name, static_cast<gboolean>(value), nullptr);
  }

  Expected<std::string> Run(VipsImage* in) {
    if (!op_) return Fail(VipsError());
    if (!refused_.empty()) return Fail(Error(Errc::kVips, nickname_ + ": " + refused_));
    g_object_set(op_.get(), "in", in, nullptr);
    if (vips_object_build(VIPS_OBJECT(op_.get())) != 0) return Fail(VipsError());
    VipsBlob* buffer = nullptr;
    g_object_get(op_.get(), "buffer", &buffer, nullptr);
    const BlobRef blob(buffer);
    if (!blob) return Fail(VipsError());
    return blobBytes(blob.get());
  }

 private:
  const GParamSpec* Find(const char* name) {
    const GParamSpec* spec =
        op_ ? g_object_class_find_property(G_OBJECT_GET_CLASS(op_.get()), name) : nullptr;
    if (op_ && !spec) Refuse(std::string("no option named ") + name);
    return spec;
  }
  void Refuse(std::string why) {
    if (refused_.empty()) refused_ = std::move(why);
  }

  std::string nickname_;
  OperationRef op_;
  std::string refused_;
};

int Quality(const Options& o) {
  return static_cast<int>(
      std::clamp<std::int64_t>(o.Quality == 0 ? 75 : o.Quality, INT_MIN, INT_MAX));
}

bool HasField(VipsImage* image, const char* name) {
  return vips_image_get_typeof(image, name) != 0;
}

// Replaces `image` by a copy of it (sharing the pixels) that other handles on
// the same pixels do not see, for changing its metadata.
Status CopyForMetadata(ImageRef& image) {
  return Replace(image, [](VipsImage* in, VipsImage** out) { return vips_copy(in, out, nullptr); });
}

std::uint32_t ReadLE32(const std::string& s, size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

void WriteLE32(std::string& s, size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::int64_t effort(std::int64_t speed, std::int64_t def) noexcept {
  return speed <= 0 ? def : 9 - speed;
}

std::int64_t saverEffort(ImageType type, std::int64_t speed) noexcept {
  switch (type) {
    case ImageType::WEBP: return std::clamp<std::int64_t>(effort(speed, 4), 0, 6);
    case ImageType::AVIF: return std::max<std::int64_t>(effort(speed, 3), 0);
    case ImageType::JXL:
      // This jxlsave accepts efforts 3 to 9 only and quietly falls back to its
      // slow default for 1 and 2: the fastest it offers is 3.
      return std::max<std::int64_t>(effort(speed, 5), 3);
    default: return -1;
  }
}

Status convertColors(ImageRef& image, const Options& o) {
  if ((o.NoProfile || o.StripMetadata) && HasField(image.get(), VIPS_META_ICC_NAME)) {
    auto s = Replace(image, [](VipsImage* in, VipsImage** out) {
      return vips_icc_transform(in, out, "srgb", "embedded", TRUE, nullptr);
    });
    if (!s) return s;
  }
  if (o.NoProfile) {
    if (auto copied = CopyForMetadata(image); !copied) return copied;
    removeField(image.get(), VIPS_META_ICC_NAME);
  }
  const VipsInterpretation target = vipsInterpretation(o.Interpretation);
  // An image already in the target space is what colourspace would give back
  // unchanged: skip the operation.
  if (vips_colourspace_issupported(image.get()) &&
      vips_image_guess_interpretation(image.get()) != target) {
    return Replace(image, [target](VipsImage* in, VipsImage** out) {
      return vips_colourspace(in, out, target, nullptr);
    });
  }
  return {};
}

Expected<std::string> save(ImageRef& image, ImageType type, const Options& o) {
  // Encoding is where the pixels are computed: the image and everything the
  // encoder makes from it stop on the cancellation.
  CancelWatch watch(o.Cancel);
  watch.arm(image.get());
  if (auto converted = convertColors(image, o); !converted) return Fail(converted.error());
  if (type == ImageType::JXL || type == ImageType::GIF) {
    // These two formats carry no orientation that viewers honour: stand the
    // pixels upright.
    if (orientationOf(image.get()) >= 2) {
      auto s = Replace(
          image, [](VipsImage* in, VipsImage** out) { return vips_autorot(in, out, nullptr); });
      if (!s) return Fail(s.error());
    }
  }
  auto bytes = encode(image, type, o);
  if (!bytes && raised(o.Cancel)) return Fail(ErrCancelled);
  if (!bytes) return Fail(WrapError(ErrEncode, "as " + std::string(String(type)), bytes.error()));
  return bytes;
}

Expected<std::string> encode(ImageRef& image, ImageType type, const Options& o) {
  // This libvips has no "keep" option: keeping nothing is "strip", keeping
  // everything is its default. Where a saver ignores "strip", the metadata is
  // removed here instead.
  const bool strip = o.StripMetadata;
  switch (type) {
    case ImageType::PNG: {
      SaverCall call("pngsave_buffer");
      call.Int("compression", o.Compression == 0 ? 6 : o.Compression);
      if (o.Interlace) call.Bool("interlace", true);
      call.Int("filter", VIPS_FOREIGN_PNG_FILTER_ALL);
      if (o.Palette) call.Bool("palette", true);
      if (o.Quality > 0) call.Int("Q", o.Quality);
      if (strip) call.Bool("strip", true);
      return call.Run(image.get());
    }
    case ImageType::WEBP: {
      SaverCall call("webpsave_buffer");
      call.Int("Q", Quality(o));
      if (o.Lossless) call.Bool("lossless", true);
      call.Int("effort", saverEffort(ImageType::WEBP, o.Speed));
      if (!strip) return call.Run(image.get());
      // This webpsave writes an EXIF chunk whatever "strip" says.
      auto bytes = call.Run(image.get());
      if (!bytes) return bytes;
      return stripWebPMetadata(std::move(*bytes));
    }
    case ImageType::GIF: {
      SaverCall call("gifsave_buffer");
      if (strip) call.Bool("strip", true);
      return call.Run(image.get());
    }
    case ImageType::TIFF: {
      SaverCall call("tiffsave_buffer");
      if (strip) call.Bool("strip", true);
      return call.Run(image.get());
    }
    case ImageType::HEIF:
    case ImageType::AVIF: {
      SaverCall call("heifsave_buffer");
      call.Int("Q", Quality(o));
      // Always 8 bits: this heifsave defaults to 12, and AV1 at 10 aborts
      // the process inside the encoder.
      call.Int("bitdepth", 8);
      if (o.Lossless) call.Bool("lossless", true);
      if (type == ImageType::HEIF) {
        call.Int("compression", VIPS_FOREIGN_HEIF_COMPRESSION_HEVC);
      } else {
        call.Int("compression", VIPS_FOREIGN_HEIF_COMPRESSION_AV1);
        call.Int("effort", saverEffort(ImageType::AVIF, o.Speed));
      }
      if (auto mode = vipsSubsample(o.Subsample)) call.Int("subsample_mode", *mode);
      if (strip) call.Bool("strip", true);
      return call.Run(image.get());
    }
    case ImageType::JXL: {
      if (strip && HasField(image.get(), VIPS_META_ICC_NAME)) {
        // This jxlsave writes the ICC profile whatever "strip" says.
        if (auto copied = CopyForMetadata(image); !copied) return Fail(copied.error());
        removeField(image.get(), VIPS_META_ICC_NAME);
      }
      const std::int64_t page_height = intField(image.get(), VIPS_META_PAGE_HEIGHT);
      const std::int64_t height = vips_image_get_height(image.get());
      if (page_height > 0 && page_height < height && height % page_height == 0) {
        // This jxlsave would write the frames as one tall still image.
        return jxlSaveAnimation(image.get(), {.quality = Quality(o),
                                              .lossless = o.Lossless,
                                              .effort = int(saverEffort(ImageType::JXL, o.Speed))});
      }
      SaverCall call("jxlsave_buffer");
      call.Int("Q", Quality(o));
      if (o.Lossless) call.Bool("lossless", true);
      call.Int("effort", saverEffort(ImageType::JXL, o.Speed));
      if (strip) call.Bool("strip", true);
      return call.Run(image.get());
    }
    default: {
      SaverCall call("jpegsave_buffer");
      call.Int("Q", Quality(o));
      call.Bool("optimize_coding", true);
      if (o.Interlace) call.Bool("interlace", true);
      if (auto mode = vipsSubsample(o.Subsample)) call.Int("subsample_mode", *mode);
      if (strip) call.Bool("strip", true);
      auto primary = call.Run(image.get());
      if (!primary || !HasField(image.get(), "gainmap-data")) return primary;
      // An attached gain map goes into the file beside the picture; this
      // libvips writes neither, so the container is assembled here. Stripping
      // removed the rest of the metadata: a stripped JPEG keeps the gain map
      // and nothing else.
      const void* data = nullptr;
      size_t length = 0;
      if (vips_image_get_blob(image.get(), "gainmap-data", &data, &length) != 0)
        return Fail(VipsError());
      const auto metadata = gainmapMetadata(image.get());
      if (!metadata) return Fail(Error(Errc::kVips, "uhdr: incomplete gain-map metadata"));
      return assembleUhdr(*primary, std::string_view(static_cast<const char*>(data), length),
                          *metadata);
    }
  }
}

std::string stripWebPMetadata(std::string webp) {
  // RIFF header: "RIFF", the size of what follows, "WEBP"; then chunks of a
  // four-letter tag, a 32-bit size and the data padded to an even length.
  if (webp.size() < 12 || webp.compare(0, 4, "RIFF") != 0 || webp.compare(8, 4, "WEBP") != 0)
    return webp;
  std::string out = webp.substr(0, 12);
  size_t vp8x = std::string::npos;
  for (size_t at = 12; at + 8 <= webp.size();) {
    const std::uint64_t size = ReadLE32(webp, at + 4);
    const std::uint64_t whole = 8 + size + (size & 1);
    if (at + whole > webp.size()) return webp;  // not a file this saver wrote: leave it alone
    const std::string_view tag(webp.data() + at, 4);
    if (tag != "EXIF" && tag != "XMP " && tag != "ICCP") {
      if (tag == "VP8X") vp8x = out.size();
      out.append(webp, at, whole);
    }
    at += whole;
  }
  if (vp8x != std::string::npos && vp8x + 8 < out.size()) {
    // The VP8X flags byte: ICC 0x20, EXIF 0x08, XMP 0x04.
    out[vp8x + 8] = static_cast<char>(static_cast<unsigned char>(out[vp8x + 8]) & ~0x2C);
  }
  WriteLE32(out, 4, static_cast<std::uint32_t>(out.size() - 8));
  return out;
}

}  // namespace tessarind::imaging
