#include "imaging/jxl.h"

#include <jxl/decode.h>
#include <jxl/decode_cxx.h>
#include <jxl/encode.h>
#include <jxl/encode_cxx.h>
#include <jxl/resizable_parallel_runner.h>
#include <jxl/resizable_parallel_runner_cxx.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "imaging/vips_owners.h"

namespace tessarind::imaging {
namespace {

// The largest frame decoded, in pixels, and the largest decoded image (all
// frames together), in bytes. Both are checked before anything that size is
// allocated.
constexpr std::uint64_t kMaxFramePixels = std::uint64_t{1} << 28;
constexpr std::uint64_t kMaxImageBytes = std::uint64_t{1} << 30;

// Threads of libjxl's own runner per call: the service runs several requests
// at once, each with its own libvips workers.
constexpr std::uint64_t kMaxThreads = 4;

// Milliseconds per tick of the animations written here.
constexpr std::uint32_t kTicksPerSecond = 1000;
constexpr int kDefaultDelayMs = 100;

tl::unexpected<Error> LoadError(const std::string& why) {
  return Fail(Error(Errc::kVips, "jxlload: " + why));
}

tl::unexpected<Error> SaveError(const std::string& why) {
  return Fail(Error(Errc::kVips, "jxlsave: " + why));
}

// ---- decoding ----

// A decoder over the whole of `bytes`, input closed: a file that ends early is
// an error at once, never a wait for more input.
class Decoder {
 public:
  Decoder(std::string_view bytes, int events) : dec_(JxlDecoderMake(nullptr)) {
    ok_ = dec_ && JxlDecoderSubscribeEvents(dec_.get(), events) == JXL_DEC_SUCCESS &&
          JxlDecoderSetInput(dec_.get(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                             bytes.size()) == JXL_DEC_SUCCESS;
    if (ok_) JxlDecoderCloseInput(dec_.get());
  }

  JxlDecoder* get() const { return dec_.get(); }

  // The next event. libjxl gives no reason for a failure.
  Expected<JxlDecoderStatus> Next() {
    if (!ok_) return LoadError("cannot start the decoder");
    switch (const JxlDecoderStatus status = JxlDecoderProcessInput(dec_.get())) {
      case JXL_DEC_ERROR: return LoadError("damaged image");
      case JXL_DEC_NEED_MORE_INPUT: return LoadError("truncated image");
      default: return status;
    }
  }

 private:
  JxlDecoderPtr dec_;
  bool ok_ = false;
};

Status NotJxl(std::string_view bytes) {
  const JxlSignature sig =
      JxlSignatureCheck(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (sig == JXL_SIG_CODESTREAM || sig == JXL_SIG_CONTAINER) return {};
  return LoadError("not a JPEG XL image");
}

struct FrameScan {
  JxlBasicInfo info{};
  std::int64_t frames = 0;
};

// Reads the basic info and the header of every displayed frame, decoding no
// pixels. `check` sees the basic info first and may stop the scan.
Expected<FrameScan> ScanFrames(std::string_view bytes,
                               const std::function<Status(const JxlBasicInfo&)>& check) {
  if (auto status = NotJxl(bytes); !status) return Fail(status.error());
  Decoder dec(bytes, JXL_DEC_BASIC_INFO | JXL_DEC_FRAME);
  FrameScan scan;
  for (;;) {
    auto event = dec.Next();
    if (!event) return Fail(event.error());
    switch (*event) {
      case JXL_DEC_BASIC_INFO:
        if (JxlDecoderGetBasicInfo(dec.get(), &scan.info) != JXL_DEC_SUCCESS)
          return LoadError("damaged header");
        if (auto checked = check(scan.info); !checked) return Fail(checked.error());
        break;
      case JXL_DEC_FRAME: ++scan.frames; break;
      case JXL_DEC_SUCCESS:
        if (scan.frames < 1) return LoadError("no frames");
        return scan;
      default: return LoadError("unexpected decoder event " + std::to_string(*event));
    }
  }
}

int Bands(const JxlBasicInfo& info) {
  return static_cast<int>(info.num_color_channels) + (info.alpha_bits > 0 ? 1 : 0);
}

// Refuses `frames` frames of the file's size before they are allocated.
Status CheckSize(const JxlBasicInfo& info, std::uint64_t frames) {
  const std::uint64_t pixels = std::uint64_t{info.xsize} * info.ysize;
  const std::string size = std::to_string(info.xsize) + "x" + std::to_string(info.ysize);
  if (pixels == 0 || pixels > kMaxFramePixels)
    return LoadError("frame size " + size + " is out of range");
  if (info.num_color_channels != 1 && info.num_color_channels != 3)
    return LoadError(std::to_string(info.num_color_channels) + " colour channels");
  const std::uint64_t frame_bytes = pixels * static_cast<std::uint64_t>(Bands(info));
  if (frames > kMaxImageBytes / frame_bytes ||
      std::uint64_t{info.ysize} * frames > std::uint64_t{VIPS_MAX_COORD} ||
      info.xsize > std::uint64_t{VIPS_MAX_COORD})
    return LoadError(std::to_string(frames) + " frames of " + size + " are too big");
  return {};
}

// A frame's duration in milliseconds (rounded down), from its ticks.
int DurationMs(std::uint32_t ticks, const JxlAnimationHeader& animation) {
  if (animation.tps_numerator == 0) return 0;
  const double ms =
      static_cast<double>(ticks) * 1000.0 * animation.tps_denominator / animation.tps_numerator;
  return static_cast<int>(std::min<double>(std::floor(ms), INT_MAX));
}

bool IsPlainSrgb(const JxlColorEncoding& c) {
  const bool primaries =
      c.color_space == JXL_COLOR_SPACE_GRAY ||
      (c.color_space == JXL_COLOR_SPACE_RGB && c.primaries == JXL_PRIMARIES_SRGB);
  return primaries && c.white_point == JXL_WHITE_POINT_D65 &&
         c.transfer_function == JXL_TRANSFER_FUNCTION_SRGB;
}

// Once the colour encoding is known: asks for sRGB pixels where libjxl has the
// choice (lossy files with an ICC profile, which it would otherwise give in
// linear light), then attaches the profile of the pixels unless they are sRGB.
Status HandleColour(JxlDecoder* dec, const JxlBasicInfo& info, VipsImage* image) {
  if (!info.uses_original_profile &&
      JxlDecoderGetColorAsEncodedProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_ORIGINAL,
                                         nullptr) != JXL_DEC_SUCCESS) {
    JxlColorEncoding srgb;
    JxlColorEncodingSetToSRGB(&srgb, info.num_color_channels == 1);
    if (JxlDecoderSetPreferredColorProfile(dec, &srgb) != JXL_DEC_SUCCESS)
      return LoadError("cannot choose the colour space");
  }
  JxlColorEncoding data;
  if (JxlDecoderGetColorAsEncodedProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &data) ==
          JXL_DEC_SUCCESS &&
      IsPlainSrgb(data))
    return {};
  size_t size = 0;
  if (JxlDecoderGetICCProfileSize(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, &size) !=
          JXL_DEC_SUCCESS ||
      size == 0)
    return {};  // an unknown space with no profile to give: left untagged
  std::vector<std::uint8_t> icc(size);
  if (JxlDecoderGetColorAsICCProfile(dec, nullptr, JXL_COLOR_PROFILE_TARGET_DATA, icc.data(),
                                     icc.size()) != JXL_DEC_SUCCESS)
    return LoadError("damaged colour profile");
  vips_image_set_blob_copy(image, VIPS_META_ICC_NAME, icc.data(), icc.size());
  return {};
}

// An empty 8-bit image of `frames` frames that owns its pixel memory.
Expected<ImageRef> NewStrip(const JxlBasicInfo& info, std::int64_t frames) {
  ImageRef image = ImageRef::Adopt(vips_image_new_memory());
  if (!image) return Fail(VipsError());
  const int bands = Bands(info);
  vips_image_init_fields(image.get(), static_cast<int>(info.xsize),
                         static_cast<int>(info.ysize * frames), bands, VIPS_FORMAT_UCHAR,
                         VIPS_CODING_NONE,
                         bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB, 1.0, 1.0);
  if (vips_image_write_prepare(image.get()) != 0) return Fail(VipsError());
  return image;
}

// libjxl's thread pool for one image of the given size, at most kMaxThreads.
JxlResizableParallelRunnerPtr MakeRunner(std::uint64_t xsize, std::uint64_t ysize) {
  JxlResizableParallelRunnerPtr runner = JxlResizableParallelRunnerMake(nullptr);
  if (runner)
    JxlResizableParallelRunnerSetThreads(
        runner.get(), static_cast<size_t>(std::min<std::uint64_t>(
                          kMaxThreads, JxlResizableParallelRunnerSuggestThreads(xsize, ysize))));
  return runner;
}

// ---- encoding ----

// The distance libvips's jxlsave derives from Q (after cjxl), kept within the
// largest distance libjxl accepts.
float DistanceOf(int quality) {
  const double q = quality;
  const double distance =
      q >= 30 ? 0.1 + (100 - q) * 0.09 : 6.4 + std::pow(2.5, (30 - q) / 5.0) / 6.25;
  return static_cast<float>(std::min(distance, 25.0));
}

// An int field, or `fallback` when the image lacks it (or holds another type).
int IntField(VipsImage* image, const char* name, int fallback) {
  if (vips_image_get_typeof(image, name) != G_TYPE_INT) return fallback;
  int value = fallback;
  if (vips_image_get_int(image, name, &value) != 0) {
    DiscardVipsError();
    return fallback;
  }
  return value;
}

// An int array field; empty when the image lacks it (or holds another type).
std::vector<int> IntArrayField(VipsImage* image, const char* name) {
  if (vips_image_get_typeof(image, name) != VIPS_TYPE_ARRAY_INT) return {};
  int* values = nullptr;
  int n = 0;
  if (vips_image_get_array_int(image, name, &values, &n) != 0) {
    DiscardVipsError();
    return {};
  }
  if (!values || n <= 0) return {};
  return std::vector<int>(values, values + n);
}

// A binary field, viewing the image's own copy; empty when the image lacks it.
std::string_view BlobField(VipsImage* image, const char* name) {
  if (vips_image_get_typeof(image, name) != VIPS_TYPE_BLOB) return {};
  const void* data = nullptr;
  size_t length = 0;
  if (vips_image_get_blob(image, name, &data, &length) != 0) {
    DiscardVipsError();
    return {};
  }
  if (!data) return {};
  return {static_cast<const char*>(data), length};
}

// True when `icc` is a profile for grey (`grey`) or RGB pixels: the colour
// space signature at bytes 16..19 of its header.
bool ProfileFits(std::string_view icc, bool grey) {
  if (icc.size() < 128) return false;
  return icc.substr(16, 4) == (grey ? std::string_view("GRAY") : std::string_view("RGB "));
}

// A strip ready for the encoder, and whether its colour profile still
// describes the pixels.
struct SaveableStrip {
  ImageRef image;
  bool profile_kept = true;
};

// The strip as 8-bit b-w or sRGB with 1..4 bands.
Expected<SaveableStrip> Saveable(VipsImage* strip) {
  ImageRef image = ImageRef::Share(strip);
  const VipsInterpretation type = strip->Type;
  const bool ready =
      strip->BandFmt == VIPS_FORMAT_UCHAR &&
      ((strip->Bands <= 2 && type == VIPS_INTERPRETATION_B_W) ||
       ((strip->Bands == 3 || strip->Bands == 4) && type == VIPS_INTERPRETATION_sRGB));
  bool profile_kept = true;
  if (!ready && vips_colourspace_issupported(strip)) {
    const bool grey = type == VIPS_INTERPRETATION_B_W || type == VIPS_INTERPRETATION_GREY16;
    // 16-bit RGB or grey keeps its meaning at 8 bits; anything else (CMYK,
    // Lab, linear light) is converted through libvips's own sRGB.
    profile_kept = grey || type == VIPS_INTERPRETATION_sRGB || type == VIPS_INTERPRETATION_RGB16;
    VipsImage* out = nullptr;
    if (vips_colourspace(image.get(), &out,
                         grey ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB, nullptr) != 0)
      return Fail(VipsError());
    image = ImageRef::Adopt(out);
  }
  if (image.get()->BandFmt != VIPS_FORMAT_UCHAR) {
    VipsImage* out = nullptr;
    if (vips_cast_uchar(image.get(), &out, nullptr) != 0) return Fail(VipsError());
    image = ImageRef::Adopt(out);
  }
  if (image.get()->Bands > 4) return SaveError(std::to_string(image.get()->Bands) + " bands");
  return SaveableStrip{std::move(image), profile_kept};
}

// Packed 8-bit samples and their size in bytes. The memory is libvips's.
struct Pixels {
  GPtr<void> data;
  size_t size = 0;
};

// The frame at `top` as packed 8-bit samples.
Expected<Pixels> FramePixels(VipsImage* image, int top, int height) {
  VipsImage* frame = nullptr;
  if (vips_extract_area(image, &frame, 0, top, image->Xsize, height, nullptr) != 0)
    return Fail(VipsError());
  ImageRef held = ImageRef::Adopt(frame);
  Pixels pixels;
  pixels.data = GPtr<void>(vips_image_write_to_memory(held.get(), &pixels.size));
  if (!pixels.data) return Fail(VipsError());
  return pixels;
}

// Runs the encoder until it has written all it has been given.
Status Drain(JxlEncoder* enc, std::string& out) {
  constexpr size_t kChunk = 64 * 1024;
  for (;;) {
    const size_t used = out.size();
    out.resize(used + kChunk);
    auto* next = reinterpret_cast<std::uint8_t*>(out.data() + used);
    size_t avail = kChunk;
    const JxlEncoderStatus status = JxlEncoderProcessOutput(enc, &next, &avail);
    out.resize(used + kChunk - avail);
    if (status == JXL_ENC_SUCCESS) return {};
    if (status != JXL_ENC_NEED_MORE_OUTPUT) return SaveError("libjxl failed to encode");
  }
}

struct Animation {
  VipsImage* image;  // 8-bit, 1..4 bands
  int page_height;
  int frames;
  std::vector<int> delays;  // one per frame, in ms
  std::uint32_t loops;
  std::string_view icc;  // empty: sRGB
};

// Writes the whole file; fails without output when libjxl refuses anything.
Expected<std::string> Encode(const Animation& a, const JxlAnimationOptions& o) {
  JxlEncoderPtr enc = JxlEncoderMake(nullptr);
  if (!enc) return SaveError("cannot start the encoder");
  const int bands = a.image->Bands;
  JxlResizableParallelRunnerPtr runner = MakeRunner(static_cast<std::uint64_t>(a.image->Xsize),
                                                    static_cast<std::uint64_t>(a.page_height));
  if (!runner || JxlEncoderSetParallelRunner(enc.get(), JxlResizableParallelRunner, runner.get()) !=
                     JXL_ENC_SUCCESS)
    return SaveError("cannot start the encoder's threads");

  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = static_cast<std::uint32_t>(a.image->Xsize);
  info.ysize = static_cast<std::uint32_t>(a.page_height);
  info.bits_per_sample = 8;
  info.num_color_channels = bands <= 2 ? 1 : 3;
  const bool alpha = bands == 2 || bands == 4;
  info.num_extra_channels = alpha ? 1 : 0;
  info.alpha_bits = alpha ? 8 : 0;
  // Lossless keeps the pixels in their own space; lossy goes through XYB.
  info.uses_original_profile = o.lossless ? JXL_TRUE : JXL_FALSE;
  info.have_animation = JXL_TRUE;
  info.animation.tps_numerator = kTicksPerSecond;
  info.animation.tps_denominator = 1;
  info.animation.num_loops = a.loops;
  if (JxlEncoderSetBasicInfo(enc.get(), &info) != JXL_ENC_SUCCESS)
    return SaveError("libjxl refused a " + std::to_string(info.xsize) + "x" +
                     std::to_string(info.ysize) + " frame");

  if (!a.icc.empty()) {
    if (JxlEncoderSetICCProfile(enc.get(), reinterpret_cast<const std::uint8_t*>(a.icc.data()),
                                a.icc.size()) != JXL_ENC_SUCCESS)
      return SaveError("libjxl refused the colour profile");
  } else {
    JxlColorEncoding srgb;
    JxlColorEncodingSetToSRGB(&srgb, info.num_color_channels == 1);
    if (JxlEncoderSetColorEncoding(enc.get(), &srgb) != JXL_ENC_SUCCESS)
      return SaveError("libjxl refused sRGB");
  }

  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc.get(), nullptr);
  if (!settings ||
      JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, o.effort) !=
          JXL_ENC_SUCCESS ||
      JxlEncoderSetFrameLossless(settings, o.lossless ? JXL_TRUE : JXL_FALSE) != JXL_ENC_SUCCESS ||
      JxlEncoderSetFrameDistance(settings, o.lossless ? 0.0f : DistanceOf(o.quality)) !=
          JXL_ENC_SUCCESS)
    return SaveError("libjxl refused the options");

  const JxlPixelFormat format{static_cast<std::uint32_t>(bands), JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN,
                              0};
  std::string out;
  for (int f = 0; f < a.frames; ++f) {
    auto pixels = FramePixels(a.image, f * a.page_height, a.page_height);
    if (!pixels) return Fail(pixels.error());
    JxlFrameHeader header;
    JxlEncoderInitFrameHeader(&header);
    header.duration = static_cast<std::uint32_t>(a.delays[static_cast<size_t>(f)]);
    if (JxlEncoderSetFrameHeader(settings, &header) != JXL_ENC_SUCCESS ||
        JxlEncoderAddImageFrame(settings, &format, pixels->data.get(), pixels->size) !=
            JXL_ENC_SUCCESS)
      return SaveError("libjxl refused frame " + std::to_string(f));
    if (f + 1 == a.frames) JxlEncoderCloseInput(enc.get());
    // Encoding frame by frame keeps one frame in libjxl's queue, not all.
    if (auto drained = Drain(enc.get(), out); !drained) return Fail(drained.error());
  }
  return out;
}

}  // namespace

bool isJXL(std::string_view bytes) noexcept {
  static constexpr unsigned char kContainer[] = {0x00, 0x00, 0x00, 0x0C, 'J',  'X',
                                                 'L',  ' ',  0x0D, 0x0A, 0x87, 0x0A};
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0x0A)
    return true;
  return bytes.size() >= sizeof kContainer &&
         std::memcmp(bytes.data(), kContainer, sizeof kContainer) == 0;
}

Expected<std::int64_t> jxlFrameCount(std::string_view bytes) {
  auto scan = ScanFrames(bytes, [](const JxlBasicInfo&) { return Status{}; });
  if (!scan) return Fail(scan.error());
  return scan->frames;
}

Expected<ImageRef> jxlLoadFrames(std::string_view bytes, std::int64_t page, std::int64_t n) {
  if (page < 0) return LoadError("page " + std::to_string(page) + " is negative");
  if (n == 0 || n < -1) return LoadError("n must be -1 or at least 1, not " + std::to_string(n));

  // A first pass counts the frames, refusing an oversized frame (or n of them)
  // as soon as the header is read.
  auto scan = ScanFrames(bytes, [n](const JxlBasicInfo& info) {
    return CheckSize(info, static_cast<std::uint64_t>(n > 0 ? n : 1));
  });
  if (!scan) return Fail(scan.error());
  const std::int64_t total = scan->frames;
  if (page >= total)
    return LoadError("page " + std::to_string(page) + " is out of range 0 to " +
                     std::to_string(total - 1));
  const std::int64_t frames = n == -1 ? total - page : n;
  if (frames > total - page)
    return LoadError(std::to_string(n) + " frames from page " + std::to_string(page) +
                     " run past the last frame (" + std::to_string(total) + " frames)");
  if (auto checked = CheckSize(scan->info, static_cast<std::uint64_t>(frames)); !checked)
    return Fail(checked.error());

  Decoder dec(bytes,
              JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FRAME | JXL_DEC_FULL_IMAGE);
  if (JxlDecoderSetUnpremultiplyAlpha(dec.get(), JXL_TRUE) != JXL_DEC_SUCCESS)
    return LoadError("cannot start the decoder");
  JxlResizableParallelRunnerPtr runner = MakeRunner(scan->info.xsize, scan->info.ysize);
  if (!runner || JxlDecoderSetParallelRunner(dec.get(), JxlResizableParallelRunner, runner.get()) !=
                     JXL_DEC_SUCCESS)
    return LoadError("cannot start the decoder's threads");
  JxlDecoderSkipFrames(dec.get(), static_cast<size_t>(page));

  JxlBasicInfo info{};
  ImageRef image;
  JxlPixelFormat format{};
  size_t frame_bytes = 0;
  std::vector<int> delays;
  std::int64_t done = 0;
  while (done < frames) {
    auto event = dec.Next();
    if (!event) return Fail(event.error());
    switch (*event) {
      case JXL_DEC_BASIC_INFO: {
        // The same bytes again: anything but the scanned header is damage.
        if (JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS ||
            info.xsize != scan->info.xsize || info.ysize != scan->info.ysize ||
            Bands(info) != Bands(scan->info))
          return LoadError("damaged header");
        auto strip = NewStrip(info, frames);
        if (!strip) return Fail(strip.error());
        image = std::move(*strip);
        format = {static_cast<std::uint32_t>(Bands(info)), JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
        frame_bytes = static_cast<size_t>(std::uint64_t{info.xsize} * info.ysize * Bands(info));
        break;
      }
      case JXL_DEC_COLOR_ENCODING:
        if (!image) return LoadError("damaged header");
        if (auto colour = HandleColour(dec.get(), info, image.get()); !colour)
          return Fail(colour.error());
        break;
      case JXL_DEC_FRAME: {
        JxlFrameHeader header;
        if (JxlDecoderGetFrameHeader(dec.get(), &header) != JXL_DEC_SUCCESS)
          return LoadError("damaged frame header");
        delays.push_back(DurationMs(header.duration, info.animation));
        break;
      }
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
        size_t need = 0;
        if (!image || JxlDecoderImageOutBufferSize(dec.get(), &format, &need) != JXL_DEC_SUCCESS ||
            need != frame_bytes)
          return LoadError("frame size differs from the header");
        auto* at = VIPS_IMAGE_ADDR(image.get(), 0, 0) + static_cast<size_t>(done) * frame_bytes;
        if (JxlDecoderSetImageOutBuffer(dec.get(), &format, at, frame_bytes) != JXL_DEC_SUCCESS)
          return LoadError("cannot set the output buffer");
        break;
      }
      case JXL_DEC_FULL_IMAGE: ++done; break;
      case JXL_DEC_SUCCESS: return LoadError("fewer frames than counted");
      default: return LoadError("unexpected decoder event " + std::to_string(*event));
    }
  }

  if (info.have_animation) {
    VipsImage* out = image.get();
    vips_image_set_int(out, VIPS_META_PAGE_HEIGHT, static_cast<int>(info.ysize));
    vips_image_set_int(out, VIPS_META_N_PAGES, static_cast<int>(frames));
    vips_image_set_array_int(out, "delay", delays.data(), static_cast<int>(delays.size()));
    vips_image_set_int(
        out, "loop", static_cast<int>(std::min<std::uint32_t>(info.animation.num_loops, INT_MAX)));
  }
  return image;
}

Expected<std::string> jxlSaveAnimation(VipsImage* strip, const JxlAnimationOptions& o) {
  if (!strip) return SaveError("no image");
  if (o.quality < 1 || o.quality > 100)
    return SaveError("quality " + std::to_string(o.quality) + " is out of range 1 to 100");
  if (o.effort < 1 || o.effort > 9)
    return SaveError("effort " + std::to_string(o.effort) + " is out of range 1 to 9");
  const int page_height = IntField(strip, VIPS_META_PAGE_HEIGHT, 0);
  if (page_height <= 0 || strip->Ysize % page_height != 0)
    return SaveError("the image is no animation: page-height " + std::to_string(page_height) +
                     " for height " + std::to_string(strip->Ysize));

  auto saveable = Saveable(strip);
  if (!saveable) return Fail(saveable.error());
  const ImageRef& image = saveable->image;

  Animation a{image.get(), page_height, strip->Ysize / page_height, {}, 0, {}};
  a.delays = IntArrayField(strip, "delay");
  a.delays.resize(static_cast<size_t>(a.frames), kDefaultDelayMs);
  for (int& d : a.delays) d = std::max(d, 1);
  a.loops = static_cast<std::uint32_t>(std::max(IntField(strip, "loop", 0), 0));

  // libjxl refuses a profile made for the other kind of pixels (an RGB
  // profile on a grey strip); such a strip goes out as sRGB.
  const std::string_view icc =
      saveable->profile_kept ? BlobField(image.get(), VIPS_META_ICC_NAME) : "";
  if (ProfileFits(icc, image.get()->Bands <= 2)) a.icc = icc;
  return Encode(a, o);
}

}  // namespace tessarind::imaging
