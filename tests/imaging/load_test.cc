/*
 * Exercises the loading side of the imaging engine. open decodes a byte buffer into a libvips
 * image plus its detected ImageType, and metadataOf reads size, bands, alpha, pages, colour space,
 * profile and orientation from that pair. DetermineType, isAVIFBrand, imageType and isJPEG
 * classify raw bytes or a loaded image, and must agree with what open reports. Refused, empty and
 * damaged inputs have to fail with the engine's sentinel errors, and StderrCapture checks that
 * nothing is printed on standard error. shrinkOnLoad, openPage and decode reload a buffer whose
 * type is already known, with a shrink factor, a page, a density or LoadOptions.
 */
#include "imaging/load.h"

#include <gtest/gtest.h>

#include "imaging/vips.h"
#include "support/fixtures.h"
#include "support/stderr_capture.h"

namespace tessarind::imaging {
namespace {

using enum ImageType;

using testing::Encode;
using testing::FormatSamples;
using testing::Frames;
using testing::Pattern;

TEST(OpenTest, EachFormatOpensWithItsTypeAndMetadata) {
  // Every fixture sample must agree on three paths: the type open reports, the type metadataOf
  // records, and the type DetermineType finds from the raw bytes alone.
  for (const auto& s : FormatSamples()) {
    SCOPED_TRACE(s.name);
    auto opened = imaging::open(s.bytes);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->type, s.type);
    const Metadata m = metadataOf(opened->image.get(), opened->type);
    EXPECT_EQ(m.Type, s.type);
    EXPECT_EQ(m.Size, (Size{s.width, s.height}));
    EXPECT_EQ(m.Channels, s.bands);
    EXPECT_EQ(m.Alpha, s.alpha);
    EXPECT_EQ(m.Pages, s.pages);
    // Every fixture sample is expected in sRGB; the grey case in the next test reports b-w
    // instead.
    EXPECT_EQ(m.Space, "srgb");
    EXPECT_EQ(m.Orientation, s.orientation);
    EXPECT_EQ(DetermineType(s.bytes), s.type);
  }
}

TEST(OpenTest, OrientationProfileAndGreyMetadata) {
  ImageRef image = Pattern(30, 20, 3);
  ImageRef tagged = testing::Copy(image.get());
  // The tag and the profile set on the copy must survive a JPEG encode and come back through
  // metadataOf.
  vips_image_set_int(tagged.get(), VIPS_META_ORIENTATION, 6);
  setBlob(tagged.get(), VIPS_META_ICC_NAME, testing::BuiltinProfile("srgb"));

  const std::string jpeg = Encode(tagged.get(), ".jpg");
  auto opened = imaging::open(jpeg);
  ASSERT_TRUE(opened);
  Metadata m = metadataOf(opened->image.get(), opened->type);
  EXPECT_EQ(m.Orientation, 6);
  EXPECT_TRUE(m.Profile);
  EXPECT_EQ(m.Size, (Size{30, 20}));  // the stored size, before any rotation

  // A single-band PNG gives the grey case: colour space b-w, one channel, and neither a profile
  // nor alpha, since none was attached.
  const std::string grey = Encode(Pattern(10, 10, 1).get(), ".png");
  auto grey_opened = imaging::open(grey);
  ASSERT_TRUE(grey_opened);
  m = metadataOf(grey_opened->image.get(), grey_opened->type);
  EXPECT_EQ(m.Space, "b-w");
  EXPECT_EQ(m.Channels, 1);
  EXPECT_FALSE(m.Profile);
  EXPECT_FALSE(m.Alpha);
}

// Bytes that must never decode: empty, not an image, or a format whose loader
// is blocked.
TEST(OpenTest, RefusedInputs) {
  ImageRef rgb = Pattern(16, 16, 3);
  const std::pair<std::string, std::string> kCases[] = {
      {"three JPEG marker bytes", std::string("\xFF\xD8\xFF", 3)},
      {"text", "hello, this is not an image\n"},
      {"html", "<html><body>no</body></html>"},
      {"JPEG 2000", Encode(rgb.get(), ".jp2")},
      {"BMP (ImageMagick only)", testing::Bmp(8, 8)},
      {"FITS", testing::Fits(4, 4)},
      {"CSV", "1,2,3\n4,5,6\n"},
      {"matrix", "2 2\n1 2\n3 4\n"},
      {"PPM", Encode(rgb.get(), ".ppm")},
      {"Radiance", Encode(rgb.get(), ".hdr")},
      {"libvips native", testing::EncodeViaFile(rgb.get(), ".v")},
  };
  for (const auto& [name, bytes] : kCases) {
    SCOPED_TRACE(name);
    // The capture wraps each open, so any library output, even on a refused input, fails the case
    // and shows the text that was printed.
    testing::StderrCapture capture;
    auto opened = imaging::open(bytes);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().Is(ErrUnsupportedFormat));
    // Every refused input gets the same sentinel and message, so a caller cannot tell a blocked
    // loader from bytes that are not an image at all.
    EXPECT_EQ(opened.error().message(), "unsupported image format");
    EXPECT_EQ(DetermineType(bytes), UnknownType);
    EXPECT_EQ(capture.Finish(), "");
  }
  // Empty input is refused with its own sentinel, not as an unsupported format.
  auto empty = imaging::open("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrEmptyBuffer));
  EXPECT_EQ(empty.error().message(), "image buffer is empty");
  EXPECT_EQ(DetermineType(""), UnknownType);
}

// libjxl (built here to print its error trail) and dav1d (AVIF) write their
// diagnostics of a corrupt stream straight to file descriptor 2, beneath GLib's
// logging, where no setting of libvips or GLib reaches them. Everything else
// must stay silent.
std::string WithoutDecoderDiagnostics(const std::string& text) {
  // Walks the text one line at a time, keeping each newline with its line, and drops only lines
  // that begin with one of the two decoder prefixes; for example "a\n./lib/jxl/x\nb" comes back as
  // "a\nb".
  std::string kept;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline runs to the end of the text, so it is still examined and kept.
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string_view line(text.data() + start, end - start);
    if (!line.starts_with("./lib/jxl/") && !line.starts_with("Unknown OBU type")) kept += line;
    start = end;
  }
  return kept;
}

// Truncated and corrupted files of every format: opening fails cleanly, or
// gives an image whose pixels then compute or fail cleanly. Never output on
// standard error, never a crash; the runner checks that no handle is left.
TEST(OpenTest, TruncatedAndCorruptFilesFailCleanly) {
  for (const auto& s : FormatSamples()) {
    std::vector<std::pair<std::string, std::string>> damaged;
    // Four cut lengths for each sample; substr clamps a length past the end, so a cut longer than
    // a small sample keeps all of it.
    for (const size_t keep : {s.bytes.size() * 3 / 4, s.bytes.size() / 2, size_t{40}, size_t{12}})
      damaged.push_back({"cut to " + std::to_string(keep), s.bytes.substr(0, keep)});
    std::string flipped = s.bytes;
    // XORs every seventh byte of the middle third only, leaving the first and last thirds,
    // including the header that identifies the format, as they were.
    for (size_t i = flipped.size() / 3; i < flipped.size() * 2 / 3; i += 7) flipped[i] ^= 0x5A;
    damaged.push_back({"bytes flipped", flipped});
    std::string zeroed = s.bytes;
    std::fill(zeroed.begin() + zeroed.size() / 2, zeroed.end(), '\0');
    damaged.push_back({"second half zeroed", zeroed});

    for (const auto& [how, bytes] : damaged) {
      SCOPED_TRACE(s.name + ", " + how);
      testing::StderrCapture capture;
      auto opened = imaging::open(bytes);
      // A damaged file may still open when its header survives; its pixels are then computed to
      // reach the decoder's failure path, and either outcome of that computation is accepted.
      if (opened) {
        testing::ComputePixels(opened->image.get());
      } else {
        // A failed open must carry the unsupported-format sentinel, not some other error.
        EXPECT_TRUE(opened.error().Is(ErrUnsupportedFormat)) << opened.error().message();
      }
      EXPECT_EQ(WithoutDecoderDiagnostics(capture.Finish()), "");
    }
  }
}

TEST(ImageTypeTest, HeifBrandsAndCompression) {
  // A minimal ftyp box: a big-endian size of 0x18 matching its own 24 bytes (4 + 8 + 12), the ftyp
  // tag, the major brand, then zero padding.
  std::string heic_bytes = std::string("\0\0\0\x18", 4) + "ftypheic" + std::string(12, '\0');
  std::string avis_bytes = std::string("\0\0\0\x18", 4) + "ftypavis" + std::string(12, '\0');
  EXPECT_FALSE(isAVIFBrand(heic_bytes));
  EXPECT_TRUE(isAVIFBrand(avis_bytes));
  // The brand is read at offset 8 after an ftyp tag at offset 4: avif and avis pass, an 11-byte
  // buffer too short for the brand fails, and another tag in place of ftyp fails.
  EXPECT_TRUE(isAVIFBrand(std::string("\0\0\0\0ftypavif", 12)));
  EXPECT_FALSE(isAVIFBrand(std::string("\0\0\0\0ftypavi", 11)));
  EXPECT_FALSE(isAVIFBrand(std::string("\0\0\0\0typeavif", 12)));

  struct Case {
    const char* loader;
    const char* compression;  // nullptr: no field
    const std::string* bytes;
    ImageType want;
  };
  // The vips-loader name picks the family. For heifload_buffer, av1 compression gives AVIF even
  // under a heic brand, while hevc lets the brand decide, so avis still gives AVIF. The magick,
  // jp2k and unknown loader names all give UnknownType.
  const Case kCases[] = {
      {"heifload_buffer", "av1", &heic_bytes, AVIF},
      {"heifload_buffer", "hevc", &avis_bytes, AVIF},
      {"heifload_buffer", "hevc", &heic_bytes, HEIF},
      {"heifload_buffer", nullptr, &heic_bytes, HEIF},
      {"pngload_buffer", nullptr, &heic_bytes, PNG},
      {"jpegload", nullptr, &heic_bytes, JPEG},
      {"magickload_buffer", nullptr, &heic_bytes, UnknownType},
      {"jp2kload_buffer", nullptr, &heic_bytes, UnknownType},
      {"noloader", nullptr, &heic_bytes, UnknownType},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.loader);
    ImageRef image = Pattern(2, 2);
    vips_image_set_string(image.get(), "vips-loader", c.loader);
    if (c.compression) vips_image_set_string(image.get(), "heif-compression", c.compression);
    EXPECT_EQ(imageType(image.get(), *c.bytes), c.want);
  }
  // An image with no vips-loader field at all is unknown, whatever bytes come with it.
  ImageRef bare = Pattern(2, 2);
  EXPECT_EQ(imageType(bare.get(), heic_bytes), UnknownType);
}

TEST(LoadTest, IsJPEG) {
  // Only the full three-byte prefix counts: two bytes, a wrong second marker, or empty input are
  // not JPEG.
  EXPECT_TRUE(isJPEG(std::string("\xFF\xD8\xFF", 3)));
  EXPECT_FALSE(isJPEG(std::string("\xFF\xD8", 2)));
  EXPECT_FALSE(isJPEG(std::string("\xFF\xD9\xFF", 3)));
  EXPECT_FALSE(isJPEG(""));
}

TEST(LoadTest, ShrinkFactor) {
  // The table shows the rule: the largest of 1, 2, 4 and 8 that does not exceed the factor, so 7.9
  // gives 4 and 100 gives 8. Zero, negatives and NaN give 1, and infinity gives 8.
  const std::pair<double, std::int64_t> kCases[] = {
      {7.9, 4}, {8, 8}, {1.99, 1}, {2, 2},  {3.5, 2},          {4, 4},
      {100, 8}, {1, 1}, {0, 1},    {-3, 1}, {std::nan(""), 1}, {INFINITY, 8},
  };
  for (const auto& [f, want] : kCases) {
    SCOPED_TRACE(f);
    EXPECT_EQ(shrinkFactor(f), want);
  }
}

TEST(LoadTest, ShrinkOnLoadReducesJPEGAndWebP) {
  const std::string jpeg = Encode(Pattern(800, 600).get(), ".jpg");
  for (const std::int64_t f : {2, 4, 8}) {
    SCOPED_TRACE(f);
    // An 800 by 600 JPEG reloaded with factor f comes back at 800/f by 600/f, e.g. 400 by 300 for
    // 2.
    auto image = shrinkOnLoad(jpeg, JPEG, f, 0);
    ASSERT_TRUE(image && *image);
    EXPECT_EQ(vips_image_get_width(image->get()), 800 / f);
    EXPECT_EQ(vips_image_get_height(image->get()), 600 / f);
  }
  // Success with no image means no shrink applies: factor 1, or a format such as PNG that
  // shrinkOnLoad does not reduce.
  auto none = shrinkOnLoad(jpeg, JPEG, 1, 0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  const std::string png = Encode(Pattern(80, 60).get(), ".png");
  auto other = shrinkOnLoad(png, PNG, 4, 0);
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);

  // Page 3 of an animated WebP reloaded at half size shows the same frame.
  const std::string webp = Encode(Frames(200, 100, 4, 3).get(), ".webp[lossless]");
  // The last argument is the page: 2 here is compared with frame index 2 of the pattern, and the
  // 200 by 100 frame halves to 100 by 50.
  auto page = shrinkOnLoad(webp, WEBP, 2, 2);
  ASSERT_TRUE(page && *page);
  EXPECT_EQ(vips_image_get_width(page->get()), 100);
  EXPECT_EQ(vips_image_get_height(page->get()), 50);
  ImageRef frame2 = Pattern(200, 100, 3, 2);
  VipsImage* half = nullptr;
  ASSERT_EQ(vips_resize(frame2.get(), &half, 0.5, nullptr), 0);
  ImageRef expected = ImageRef::Adopt(half);
  // The reloaded frame is compared with the same frame resized by libvips, within a tolerance of
  // 12 because the two shrink paths differ.
  EXPECT_NEAR(testing::PixelAt(page->get(), 10, 10), testing::PixelAt(expected.get(), 10, 10), 12);

  testing::StderrCapture capture;
  // Three marker bytes cannot be shrunk; this must come back as an error, not as success without
  // an image, and must print nothing.
  auto broken = shrinkOnLoad(std::string("\xFF\xD8\xFF", 3), JPEG, 2, 0);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Is(Errc::kVips));  // libvips's own error, not an engine sentinel
  EXPECT_FALSE(broken.error().Is(ErrUnsupportedFormat));
  EXPECT_EQ(capture.Finish(), "");
}

TEST(LoadTest, OpenPageReloadsPagesAndDensity) {
  const std::string gif = Encode(Frames(20, 10, 3, 4).get(), ".gif");
  // Page 2 here matches frame index 1, so openPage counts pages from 1; the SVG and PNG cases
  // below pass 0 and get the first page.
  auto page = openPage(gif, GIF, 2, 0);
  ASSERT_TRUE(page);
  EXPECT_EQ(vips_image_get_height(page->get()), 10);
  ImageRef frame1 = Pattern(20, 10, 4, 1);
  EXPECT_NEAR(testing::PixelAt(page->get(), 5, 5), testing::PixelAt(frame1.get(), 5, 5), 16);

  const std::string pdf = testing::Pdf(3, 100, 50);
  auto second = openPage(pdf, PDF, 2, 144);  // page 2 at twice the default 72 dpi
  ASSERT_TRUE(second);
  // Density 144 doubles the 100 by 50 page to 200 by 100, and band 2 above 200 shows the second
  // page was rendered.
  EXPECT_EQ(vips_image_get_width(second->get()), 200);
  EXPECT_EQ(vips_image_get_height(second->get()), 100);
  EXPECT_GT(testing::PixelAt(second->get(), 10, 10, 2), 200);  // page 2 is blue

  const std::string svg = testing::Svg(50, 40);
  // The 50-wide SVG at 144 dpi renders 100 wide, the same doubling as the PDF.
  auto dense = openPage(svg, SVG, 0, 144);
  ASSERT_TRUE(dense);
  EXPECT_EQ(vips_image_get_width(dense->get()), 100);

  // A density means nothing to a raster format: the first page at its size.
  const std::string png = Encode(Pattern(30, 20).get(), ".png");
  auto plain = openPage(png, PNG, 0, 300);
  ASSERT_TRUE(plain);
  EXPECT_EQ(vips_image_get_width(plain->get()), 30);

  testing::StderrCapture capture;
  // A page past the GIF's frames is refused with the unsupported-format sentinel, not with a page
  // error.
  auto beyond = openPage(gif, GIF, 9, 0);
  ASSERT_FALSE(beyond);
  EXPECT_TRUE(beyond.error().Is(ErrUnsupportedFormat));
  // A JPEG reloaded for a density is decoded strictly: damage is an error.
  const std::string jpeg = Encode(Pattern(64, 64).get(), ".jpg");
  const std::string half = jpeg.substr(0, jpeg.size() / 2);
  auto strict = openPage(half, JPEG, 0, 300);
  // The truncated JPEG may still open, because the damage is met only when pixels are computed; if
  // it opens, computing them must fail.
  if (strict) {
    EXPECT_FALSE(testing::ComputePixels(strict->get()));
  }
  EXPECT_EQ(capture.Finish(), "");
}

TEST(LoadTest, DecodeOptions) {
  const std::string tiff = Encode(Frames(16, 8, 3, 3).get(), ".tif");
  // n = -1 loads every page stacked vertically: three frames 8 pixels high give a height of 24 and
  // a page count of 3.
  auto all = decode(tiff, LoadOptions{.n = -1});
  ASSERT_TRUE(all);
  EXPECT_EQ(vips_image_get_height(all->get()), 24);
  EXPECT_EQ(vips_image_get_n_pages(all->get()), 3);

  // Without options only the first page loads, 8 pixels high.
  auto one = decode(tiff, std::nullopt);
  ASSERT_TRUE(one);
  EXPECT_EQ(vips_image_get_height(one->get()), 8);

  // A lenient JPEG decode of a truncated file succeeds with the rest filled in.
  const std::string jpeg = Encode(Pattern(64, 64).get(), ".jpg");
  testing::StderrCapture capture;
  const std::string truncated = jpeg.substr(0, jpeg.size() * 2 / 3);
  // No options selects the lenient path, unlike openPage's reload for a density above, so
  // computing the pixels must succeed and stay silent.
  auto lenient = decode(truncated, std::nullopt);
  ASSERT_TRUE(lenient);
  EXPECT_TRUE(testing::ComputePixels(lenient->get()));
  EXPECT_EQ(capture.Finish(), "");
}

}  // namespace
}  // namespace tessarind::imaging
