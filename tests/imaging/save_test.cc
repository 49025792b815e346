/*
 * Exercises the encoding side of the engine. save writes a libvips image as each output type under
 * Options such as quality, compression, palette, interlace, lossless, subsampling, effort and
 * metadata stripping, and each result is checked by decoding it again with open or Decode.
 * convertColors is tested directly for conversion through a profile, stripWebPMetadata on
 * hand-built RIFF buffers, and saverEffort and effort on a table of speeds. SaveCopy gives save
 * its own ImageRef each time, so one source image serves many saves. Failures must carry ErrEncode
 * or Errc::kVips and print nothing on standard error.
 */
#include "imaging/save.h"

#include <gtest/gtest.h>

#include "imaging/load.h"
#include "imaging/vips.h"
#include "support/fixtures.h"
#include "support/stderr_capture.h"

namespace tessarind::imaging {
namespace {

using enum ImageType;

using testing::Decode;
using testing::Pattern;

// The eight output types save can write; the round-trip, alpha and hostile-input tests loop over
// all of them.
const ImageType kSavable[] = {JPEG, PNG, WEBP, GIF, TIFF, HEIF, AVIF, JXL};

// Encodes a fresh copy of `image` (save replaces the handle it is given).
Expected<std::string> SaveCopy(VipsImage* image, ImageType type, const Options& o) {
  // Share gives save a handle of its own to replace, so the caller's ImageRef still names the
  // original image for the next save.
  ImageRef in = ImageRef::Share(image);
  return save(in, type, o);
}

// `image` with an sRGB ICC profile, EXIF orientation 1 and an XMP packet.
ImageRef WithMetadata(VipsImage* image) {
  ImageRef tagged = testing::Copy(image);
  setBlob(tagged.get(), VIPS_META_ICC_NAME, testing::BuiltinProfile("srgb"));
  vips_image_set_int(tagged.get(), VIPS_META_ORIENTATION, 1);
  const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"></x:xmpmeta>";
  // vips_image_set_blob_copy copies the packet, so the local string may go out of scope
  // afterwards.
  vips_image_set_blob_copy(tagged.get(), VIPS_META_XMP_NAME, xmp.data(), xmp.size());
  return tagged;
}

// The sampling factors byte of the first component in a JPEG's frame header,
// and whether the frame is progressive.
std::pair<int, bool> JpegFrame(const std::string& jpeg) {
  // Starts past the two-byte start-of-image marker and stops while i + 11 is still inside the
  // buffer, so the read at jpeg[i + 11] cannot run off the end.
  for (size_t i = 2; i + 11 < jpeg.size(); ++i) {
    if (static_cast<unsigned char>(jpeg[i]) != 0xFF) continue;
    const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
    // 0xC0 and 0xC2 are the baseline and progressive start-of-frame markers. After the marker the
    // header holds a two-byte length, the precision, a two-byte height and width, the component
    // count and the first component's id, which puts its sampling byte at offset 11.
    if (marker == 0xC0 || marker == 0xC2)
      return {static_cast<unsigned char>(jpeg[i + 11]), marker == 0xC2};
  }
  // No frame header was found; -1 can never equal a sampling byte read above.
  return {-1, false};
}

TEST(SaveTest, EveryOutputTypeRoundTrips) {
  ImageRef rgb = Pattern(64, 40, 3);
  for (const ImageType type : kSavable) {
    SCOPED_TRACE(String(type));
    auto bytes = SaveCopy(rgb.get(), type, Options{});
    ASSERT_TRUE(bytes) << bytes.error().message();
    auto opened = imaging::open(*bytes);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->type, type);
    EXPECT_EQ(vips_image_get_width(opened->image.get()), 64);
    EXPECT_EQ(vips_image_get_height(opened->image.get()), 40);
    // GIF output decodes with four bands even from a three-band source, so it is the one exception
    // in the band check.
    EXPECT_EQ(vips_image_get_bands(opened->image.get()), type == GIF ? 4 : 3);
  }
}

TEST(SaveTest, AlphaIsKeptWhereTheFormatCarriesIt) {
  ImageRef rgba = Pattern(32, 20, 4);
  for (const ImageType type : kSavable) {
    SCOPED_TRACE(String(type));
    auto bytes = SaveCopy(rgba.get(), type, Options{});
    ASSERT_TRUE(bytes) << bytes.error().message();
    ImageRef decoded = Decode(*bytes);
    ASSERT_TRUE(decoded);
    // hasAlpha(type) states which types carry alpha; the decoded image must match it both ways,
    // keeping alpha where it says so and having none elsewhere.
    EXPECT_EQ(vips_image_hasalpha(decoded.get()) != 0, hasAlpha(type));
  }
}

TEST(SaveTest, QualityReachesTheLossySavers) {
  ImageRef rgb = Pattern(96, 96, 3);
  for (const ImageType type : {JPEG, WEBP, HEIF, AVIF, JXL}) {
    SCOPED_TRACE(String(type));
    auto low = SaveCopy(rgb.get(), type, Options{.Quality = 20});
    auto high = SaveCopy(rgb.get(), type, Options{.Quality = 95});
    auto unset = SaveCopy(rgb.get(), type, Options{});
    auto q75 = SaveCopy(rgb.get(), type, Options{.Quality = 75});
    ASSERT_TRUE(low && high && unset && q75);
    // A lower quality must give a smaller file for every lossy type.
    EXPECT_LT(low->size(), high->size());
    // Only these three are held to byte-identical output for an unset quality; HEIF and AVIF are
    // checked for the size order alone.
    if (type == JPEG || type == WEBP || type == JXL) {
      EXPECT_EQ(*unset, *q75);  // 0 means 75
    }
  }
}

TEST(SaveTest, PngOptions) {
  ImageRef rgb = Pattern(64, 64, 3);
  auto plain = SaveCopy(rgb.get(), PNG, Options{});
  auto six = SaveCopy(rgb.get(), PNG, Options{.Compression = 6});
  auto zero_effort = SaveCopy(rgb.get(), PNG, Options{.Compression = 1});
  auto palette = SaveCopy(rgb.get(), PNG, Options{.Palette = true});
  auto interlaced = SaveCopy(rgb.get(), PNG, Options{.Interlace = true});
  ASSERT_TRUE(plain && six && zero_effort && palette && interlaced);
  EXPECT_EQ(*plain, *six);  // compression 0 means 6
  // Compression 1 must differ from the default, which shows the value reaches the PNG saver.
  EXPECT_NE(*plain, *zero_effort);
  // IHDR: colour type at byte 25 (3 = indexed), interlace method at byte 28.
  EXPECT_EQ((*plain)[25], 2);
  // Only the palette option moves the colour type from 2, truecolour under the PNG standard, to 3;
  // the interlace byte changes only for Interlace.
  EXPECT_EQ((*palette)[25], 3);
  EXPECT_EQ((*plain)[28], 0);
  EXPECT_EQ((*interlaced)[28], 1);
  // Q only with a palette, and only when given.
  auto palette_q = SaveCopy(rgb.get(), PNG, Options{.Quality = 10, .Palette = true});
  ASSERT_TRUE(palette_q);
  // Quality 10 with a palette must shrink the file, which shows the quality reaches the palette
  // path.
  EXPECT_LT(palette_q->size(), palette->size());
}

TEST(SaveTest, LosslessKeepsEveryPixel) {
  ImageRef rgb = Pattern(48, 32, 3);
  for (const ImageType type : {WEBP, JXL}) {
    SCOPED_TRACE(String(type));
    auto bytes = SaveCopy(rgb.get(), type, Options{.Lossless = true});
    ASSERT_TRUE(bytes);
    ImageRef decoded = Decode(*bytes);
    ASSERT_TRUE(decoded);
    // A MaxAbsDiff of zero demands every band of every pixel equal to the source.
    EXPECT_EQ(testing::MaxAbsDiff(decoded.get(), rgb.get()), 0);
  }
  // HEIF and AVIF have a lossless mode too (not exact on this libheif).
  for (const ImageType type : {HEIF, AVIF}) {
    SCOPED_TRACE(String(type));
    auto lossy = SaveCopy(rgb.get(), type, Options{});
    auto lossless = SaveCopy(rgb.get(), type, Options{.Lossless = true});
    ASSERT_TRUE(lossy && lossless);
    // Without exact decoding to compare, lossless is checked only as giving a larger file than the
    // default lossy one.
    EXPECT_GT(lossless->size(), lossy->size());
  }
}

TEST(SaveTest, JpegInterlaceAndSubsampling) {
  ImageRef rgb = Pattern(64, 64, 3);
  auto plain = SaveCopy(rgb.get(), JPEG, Options{});
  auto progressive = SaveCopy(rgb.get(), JPEG, Options{.Interlace = true});
  auto full_chroma = SaveCopy(rgb.get(), JPEG, Options{.Subsample = SubsampleOff});
  // SubsampleOn at quality 95 must still give 0x22, so an explicit setting overrides the default
  // that applies from quality 90 up.
  auto forced = SaveCopy(rgb.get(), JPEG, Options{.Quality = 95, .Subsample = SubsampleOn});
  ASSERT_TRUE(plain && progressive && full_chroma && forced);
  EXPECT_EQ(JpegFrame(*plain), std::make_pair(0x22, false));  // 4:2:0 below Q 90
  EXPECT_EQ(JpegFrame(*progressive).second, true);
  EXPECT_EQ(JpegFrame(*full_chroma).first, 0x11);  // 4:4:4
  EXPECT_EQ(JpegFrame(*forced).first, 0x22);
}

TEST(SaveTest, StripMetadataKeepsNothing) {
  ImageRef plain = Pattern(32, 32, 3);
  ImageRef tagged = WithMetadata(plain.get());
  // GIF and JPEG XL are left out of the field check; JPEG XL is compared by bytes below.
  for (const ImageType type : {JPEG, PNG, WEBP, TIFF, HEIF, AVIF}) {
    SCOPED_TRACE(String(type));
    auto kept = SaveCopy(tagged.get(), type, Options{});
    auto stripped = SaveCopy(tagged.get(), type, Options{.StripMetadata = true});
    ASSERT_TRUE(kept && stripped);
    ImageRef with = Decode(*kept);
    ImageRef without = Decode(*stripped);
    ASSERT_TRUE(with && without);
    // The kept output must still carry the ICC profile, so the stripped case is a real change and
    // not a format that drops everything anyway.
    EXPECT_NE(vips_image_get_typeof(with.get(), VIPS_META_ICC_NAME), 0u);
    for (const char* field : {VIPS_META_ICC_NAME, VIPS_META_EXIF_NAME, VIPS_META_XMP_NAME}) {
      SCOPED_TRACE(field);
      EXPECT_EQ(vips_image_get_typeof(without.get(), field), 0u);
    }
  }
  // The JPEG XL loader always reports a profile (made from the colour
  // encoding), so compare bytes: stripped output is that of the bare pixels.
  auto stripped = SaveCopy(tagged.get(), JXL, Options{.StripMetadata = true});
  auto bare = SaveCopy(plain.get(), JXL, Options{});
  auto kept = SaveCopy(tagged.get(), JXL, Options{});
  ASSERT_TRUE(stripped && bare && kept);
  // Stripping must make the output byte-identical to encoding the untagged pixels, and keeping the
  // metadata must make it differ.
  EXPECT_EQ(*stripped, *bare);
  EXPECT_NE(*kept, *bare);
}

TEST(SaveTest, StrippedAnimatedWebPStaysAnimated) {
  ImageRef frames = testing::Frames(20, 10, 3, 3);
  // The orientation tag gives the saver metadata to write, which stripping must remove from the
  // animated WebP without collapsing its three pages.
  vips_image_set_int(frames.get(), VIPS_META_ORIENTATION, 1);
  auto bytes = SaveCopy(frames.get(), WEBP, Options{.StripMetadata = true});
  ASSERT_TRUE(bytes);
  // Searching for the chunk tag checks the container itself, not only what the loader reports.
  EXPECT_EQ(bytes->find("EXIF"), std::string::npos);
  ImageRef all = Decode(*bytes, "[n=-1]");
  ASSERT_TRUE(all);
  EXPECT_EQ(vips_image_get_n_pages(all.get()), 3);
  EXPECT_EQ(vips_image_get_typeof(all.get(), VIPS_META_EXIF_NAME), 0u);
}

TEST(SaveTest, StripWebPMetadataChunks) {
  // Builds one RIFF chunk: the four-character tag, the data length as four little-endian bytes,
  // the data, and a pad byte when the length is odd, e.g. ICCP with abc becomes 4 + 4 + 3 + 1 = 12
  // bytes.
  auto chunk = [](std::string_view tag, std::string data) {
    std::string c(tag);
    for (int i = 0; i < 4; ++i) c.push_back(static_cast<char>((data.size() >> (8 * i)) & 0xFF));
    c += data;
    if (data.size() % 2) c.push_back('\0');
    return c;
  };
  auto riff = [](std::string body) {
    std::string r = "RIFF";
    // The RIFF size counts the WEBP form type as well as the chunks, hence the added 4.
    const size_t size = body.size() + 4;
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<char>((size >> (8 * i)) & 0xFF));
    return r + "WEBP" + body;
  };
  std::string vp8x_flags(10, '\0');
  vp8x_flags[0] = 0x2C | 0x10;  // ICC, EXIF, XMP and alpha
  const std::string input =
      riff(chunk("VP8X", vp8x_flags) + chunk("ICCP", "abc") + chunk("VP8 ", "frame") +
           chunk("EXIF", "exif") + chunk("XMP ", "xmp!"));
  std::string want_flags(10, '\0');
  want_flags[0] = 0x10;
  // The ICCP, EXIF and XMP chunks go, the VP8X flags keep only alpha, and the RIFF size is
  // rewritten for the shorter body; the image chunk is untouched.
  EXPECT_EQ(stripWebPMetadata(input), riff(chunk("VP8X", want_flags) + chunk("VP8 ", "frame")));

  // Anything that is not a well-formed RIFF WebP comes back unchanged.
  for (const std::string& odd :
       {std::string(), std::string("RIFF"), input.substr(0, input.size() - 3),
        std::string("RIFX") + input.substr(4)}) {
    // Empty input, a bare RIFF tag, a body three bytes short of its declared size and a RIFX
    // header all come back byte for byte.
    EXPECT_EQ(stripWebPMetadata(odd), odd);
  }
}

TEST(SaveTest, NoProfileConvertsThroughTheProfileAndDropsIt) {
  // A CMYK image with its profile: converted to sRGB through it, then dropped.
  ImageRef cmyk_pixels = Pattern(32, 32, 4);
  VipsImage* out = nullptr;
  // Four pattern bands are relabelled CMYK, so the CMYK profile attached next matches the pixels.
  ASSERT_EQ(vips_copy(cmyk_pixels.get(), &out, "interpretation", VIPS_INTERPRETATION_CMYK, nullptr),
            0);
  ImageRef cmyk = ImageRef::Adopt(out);
  setBlob(cmyk.get(), VIPS_META_ICC_NAME, testing::BuiltinProfile("cmyk"));

  ImageRef in = ImageRef::Share(cmyk.get());
  // convertColors works on in, a second handle, so it can swap in the sRGB result while cmyk keeps
  // its profile.
  ASSERT_TRUE(convertColors(in, Options{.NoProfile = true}));
  EXPECT_EQ(vips_image_get_bands(in.get()), 3);
  EXPECT_EQ(vips_image_get_interpretation(in.get()), VIPS_INTERPRETATION_sRGB);
  EXPECT_EQ(vips_image_get_typeof(in.get(), VIPS_META_ICC_NAME), 0u);
  // The caller's image keeps its profile.
  EXPECT_NE(vips_image_get_typeof(cmyk.get(), VIPS_META_ICC_NAME), 0u);

  // The same conversion happens inside save: the JPEG decodes as three bands with no embedded
  // profile.
  auto jpeg = SaveCopy(cmyk.get(), JPEG, Options{.NoProfile = true});
  ASSERT_TRUE(jpeg);
  ImageRef decoded = Decode(*jpeg);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(vips_image_get_bands(decoded.get()), 3);
  EXPECT_EQ(vips_image_get_typeof(decoded.get(), VIPS_META_ICC_NAME), 0u);

  // Without a profile nothing is converted or removed; the colour step runs.
  ImageRef grey = Pattern(8, 8, 1);
  ImageRef plain = ImageRef::Share(grey.get());
  // A one-band image without a profile is still brought to three bands by the colour step.
  ASSERT_TRUE(convertColors(plain, Options{.NoProfile = true}));
  EXPECT_EQ(vips_image_get_bands(plain.get()), 3);
}

TEST(SaveTest, BlackAndWhiteInterpretationGivesOneBand) {
  ImageRef rgb = Pattern(16, 16, 3);
  for (const ImageType type : {JPEG, PNG}) {
    SCOPED_TRACE(String(type));
    // InterpretationBW reduces three-band RGB to a single band in both the JPEG and the PNG
    // output.
    auto bytes = SaveCopy(rgb.get(), type, Options{.Interpretation = InterpretationBW});
    ASSERT_TRUE(bytes);
    ImageRef decoded = Decode(*bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(vips_image_get_bands(decoded.get()), 1);
  }
}

TEST(SaveTest, OrientationIsBakedIntoJxlAndGifOnly) {
  ImageRef tall = Pattern(40, 20, 3);
  ImageRef turned = testing::Copy(tall.get());
  vips_image_set_int(turned.get(), VIPS_META_ORIENTATION, 6);
  // A 40 by 20 image tagged orientation 6 decodes 20 wide from JPEG XL and GIF, where the turn is
  // applied to the pixels, and 40 wide from PNG and WebP, where it is not.
  const std::pair<ImageType, int> kCases[] = {{JXL, 20}, {GIF, 20}, {PNG, 40}, {WEBP, 40}};
  for (const auto& [type, width] : kCases) {
    SCOPED_TRACE(String(type));
    auto bytes = SaveCopy(turned.get(), type, Options{});
    ASSERT_TRUE(bytes);
    ImageRef decoded = Decode(*bytes);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(vips_image_get_width(decoded.get()), width);
  }
}

TEST(SaveTest, Effort) {
  struct Case {
    std::int64_t speed;
    std::int64_t webp, avif, jxl;
  };
  // JPEG XL's lower bound is 3 here: this libvips offers nothing faster.
  const Case kCases[] = {
      {-5, 4, 3, 5}, {0, 4, 3, 5}, {1, 6, 8, 8},  {3, 6, 6, 6},   {5, 4, 4, 4},
      {8, 1, 1, 3},  {9, 0, 0, 3}, {10, 0, 0, 3}, {100, 0, 0, 3}, {INT64_MAX, 0, 0, 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.speed);
    EXPECT_EQ(saverEffort(WEBP, c.speed), c.webp);
    EXPECT_EQ(saverEffort(AVIF, c.speed), c.avif);
    EXPECT_EQ(saverEffort(JXL, c.speed), c.jxl);
  }
  // effort takes a level and a default: level 0 keeps the default 4, and level 2 with default 4
  // gives 7.
  EXPECT_EQ(effort(0, 4), 4);
  EXPECT_EQ(effort(2, 4), 7);
  // JPEG and HEIF report -1 from saverEffort.
  EXPECT_EQ(saverEffort(JPEG, 3), -1);
  EXPECT_EQ(saverEffort(HEIF, 3), -1);
}

TEST(SaveTest, EncoderFailureIsWrapped) {
  ImageRef rgb = Pattern(16, 16, 3);
  testing::StderrCapture capture;
  for (const ImageType type : {WEBP, JPEG, AVIF, JXL, HEIF}) {
    SCOPED_TRACE(String(type));
    // A quality of -5 is rejected by each of these five encoders, which gives a real libvips
    // failure to wrap.
    auto bytes = SaveCopy(rgb.get(), type, Options{.Quality = -5});
    ASSERT_FALSE(bytes);
    // Wrapping with convert must keep both error identities and prefix the message; rfind from
    // position 0 is a starts-with test.
    const Error e = bytes.error().Wrap("convert");
    EXPECT_TRUE(e.Is(ErrEncode));
    EXPECT_TRUE(e.Is(Errc::kVips));
    EXPECT_EQ(
        e.message().rfind("convert: cannot encode image as " + std::string(String(type)) + ": ", 0),
        0u)
        << e.message();
  }
  EXPECT_EQ(capture.Finish(), "");
}

// Values out of range and images a saver may not take: each encodes or fails
// with the wrapped encode error, never more.
TEST(SaveTest, HostileOptionsAndImages) {
  ImageRef rgb = Pattern(24, 16, 3);
  ImageRef rgb16;
  {
    VipsImage* cast = nullptr;
    // A 16-bit copy tagged RGB16 exercises the depth conversion in the colour step.
    ASSERT_EQ(vips_cast(rgb.get(), &cast, VIPS_FORMAT_USHORT, nullptr), 0);
    const ImageRef wide = ImageRef::Adopt(cast);
    VipsImage* tagged = nullptr;
    ASSERT_EQ(vips_copy(wide.get(), &tagged, "interpretation", VIPS_INTERPRETATION_RGB16, nullptr),
              0);
    rgb16 = ImageRef::Adopt(tagged);
  }
  ImageRef multiband = Pattern(8, 8, 5);  // no colour space libvips can convert from
  ImageRef fourier;
  {
    VipsImage* out = nullptr;
    // The Fourier interpretation on ordinary RGB pixels gives a colour space that the savers
    // cannot use as it is.
    ASSERT_EQ(vips_copy(rgb.get(), &out, "interpretation", VIPS_INTERPRETATION_FOURIER, nullptr),
              0);
    fourier = ImageRef::Adopt(out);
  }
  const Options kOptions[] = {
      Options{.Quality = 101},       Options{.Quality = -1},
      Options{.Quality = INT64_MAX}, Options{.Compression = 10},
      Options{.Compression = -1},    Options{.Speed = 100},
      Options{.Speed = -5},          Options{.Quality = INT64_MIN, .Speed = INT64_MIN},
  };
  testing::StderrCapture capture;
  // Four images by eight types by eight option sets make 256 saves, and each must either give
  // non-empty bytes or fail with one of the two expected errors.
  for (VipsImage* image : {rgb.get(), rgb16.get(), multiband.get(), fourier.get()}) {
    for (const ImageType type : kSavable) {
      for (const Options& o : kOptions) {
        SCOPED_TRACE(std::string(String(type)) + " bands " +
                     std::to_string(vips_image_get_bands(image)));
        auto bytes = SaveCopy(image, type, o);
        if (bytes) {
          EXPECT_FALSE(bytes->empty());
        } else {
          EXPECT_TRUE(bytes.error().Is(ErrEncode) || bytes.error().Is(Errc::kVips))
              << bytes.error().message();
        }
      }
    }
  }
  // A 16-bit image always encodes: the colour step brings it to 8-bit sRGB.
  for (const ImageType type : kSavable) {
    SCOPED_TRACE(String(type));
    EXPECT_TRUE(SaveCopy(rgb16.get(), type, Options{}));
  }
  // One capture spans all the saves above, so any output from any encoder fails the test.
  EXPECT_EQ(capture.Finish(), "");
}

}  // namespace
}  // namespace tessarind::imaging
