#include "imaging/jxl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "imaging/vips.h"
#include "support/fixtures.h"
#include "support/stderr_capture.h"

namespace tessarind::imaging {
namespace {

using testing::AvgAbsDiff;
using testing::Decode;
using testing::Encode;
using testing::Frames;
using testing::IntField;
using testing::MaxAbsDiff;
using testing::Pattern;

constexpr int kWidth = 24;
constexpr int kHeight = 16;
constexpr int kFrames = 5;

// A copy of `image` with the animation fields libvips's loaders set.
ImageRef Animated(VipsImage* image, const std::vector<int>& delays, std::optional<int> loop) {
  ImageRef out = testing::Copy(image);
  if (!delays.empty())
    vips_image_set_array_int(out.get(), "delay", delays.data(), static_cast<int>(delays.size()));
  if (loop) vips_image_set_int(out.get(), "loop", *loop);
  return out;
}

ImageRef WithProfile(VipsImage* image, const char* name) {
  ImageRef out = testing::Copy(image);
  setBlob(out.get(), VIPS_META_ICC_NAME, testing::BuiltinProfile(name));
  return out;
}

// Frames `first`.. of `count` frames of height `page_height` from a strip.
ImageRef FramesOf(VipsImage* strip, int first, int count, int page_height) {
  VipsImage* out = nullptr;
  if (vips_extract_area(strip, &out, 0, first * page_height, strip->Xsize, count * page_height,
                        nullptr) != 0)
    std::abort();
  return ImageRef::Adopt(out);
}

// libvips's Display P3 profile with its tone curves bent into an S: an RGB
// profile that libjxl cannot name as one of its colour encodings.
std::string UnnamedProfile() {
  std::string icc = testing::BuiltinProfile("p3");
  auto be32 = [&icc](size_t at) {
    std::uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(icc[at + i]);
    return v;
  };
  const std::uint32_t tags = be32(128);
  for (std::uint32_t t = 0; t < tags; ++t) {
    const size_t entry = 132 + 12 * size_t{t};
    const std::string_view sig(icc.data() + entry, 4);
    const size_t at = be32(entry + 4);
    if ((sig != "rTRC" && sig != "gTRC" && sig != "bTRC") || icc.compare(at, 4, "curv") != 0)
      continue;
    const std::uint32_t count = be32(at + 8);
    for (std::uint32_t i = 0; i < count; ++i) {
      const double x = static_cast<double>(i) / (count - 1);
      const auto v =
          static_cast<std::uint16_t>(std::lround(65535 * (0.5 - 0.5 * std::cos(M_PI * x))));
      icc[at + 12 + 2 * i] = static_cast<char>(v >> 8);
      icc[at + 13 + 2 * i] = static_cast<char>(v & 0xFF);
    }
  }
  return icc;
}

std::vector<int> IntArray(VipsImage* image, const char* name) {
  int* values = nullptr;
  int n = 0;
  if (vips_image_get_typeof(image, name) == 0 ||
      vips_image_get_array_int(image, name, &values, &n) != 0)
    return {};
  return std::vector<int>(values, values + n);
}

bool Has(VipsImage* image, const char* name) { return vips_image_get_typeof(image, name) != 0; }

std::string MustSave(VipsImage* strip, const JxlAnimationOptions& o = {.lossless = true}) {
  auto bytes = jxlSaveAnimation(strip, o);
  if (!bytes) ADD_FAILURE() << bytes.error().message();
  return bytes ? *bytes : std::string();
}

// The codestream in the ISO BMFF container: signature box, file type box and
// one codestream box.
std::string InContainer(const std::string& codestream) {
  std::string out("\x00\x00\x00\x0CJXL \x0D\x0A\x87\x0A", 12);
  out += std::string("\x00\x00\x00\x14", 4) + "ftypjxl " + std::string(4, '\0') + "jxl ";
  const std::uint32_t size = static_cast<std::uint32_t>(codestream.size() + 8);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(size >> shift));
  return out + "jxlc" + codestream;
}

// A codestream that ends after its image header, declaring a w x h image of 3
// colour channels: only the header's numbers are real.
std::string HeaderOnly(std::uint32_t width, std::uint32_t height) {
  std::string out = "\xFF\x0A";
  int used = 8;
  auto put = [&](std::uint32_t value, int bits) {  // least significant bit first
    for (int i = 0; i < bits; ++i, ++used) {
      if (used == 8) out.push_back('\0'), used = 0;
      if ((value >> i) & 1) out.back() = static_cast<char>(out.back() | (1 << used));
    }
  };
  put(0, 1);                       // not a small size
  put(3, 2), put(height - 1, 30);  // 30-bit height
  put(0, 3);                       // no aspect ratio: the width follows
  put(3, 2), put(width - 1, 30);   // 30-bit width
  put(1, 1);                       // all metadata default
  return out;
}

// libjxl (built here to print its error trail) writes its diagnostics of a
// corrupt stream straight to file descriptor 2, some followed by an empty
// line; everything else must stay silent.
std::string WithoutLibjxlTrail(const std::string& text) {
  std::string kept;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string_view line(text.data() + start, end - start);
    if (!line.starts_with("./lib/jxl/") && line != "\n") kept += line;
    start = end;
  }
  return kept;
}

void ExpectLoadError(const Expected<ImageRef>& r) {
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Errc::kVips));
  EXPECT_TRUE(r.error().message().starts_with("jxlload: ")) << r.error().message();
}

TEST(JxlTest, RecognisesBothSignatures) {
  static const struct {
    std::string bytes;
    bool want;
  } kCases[] = {
      {"", false},
      {"\xFF", false},
      {"\xFF\x0A", true},
      {"\xFF\x0A\xFA\x12", true},
      {"\x0A\xFF", false},
      {"\xFF\xD8\xFF", false},
      {std::string("\x00\x00\x00\x0CJXL \x0D\x0A\x87\x0A", 12), true},
      {std::string("\x00\x00\x00\x0CJXL \x0D\x0A\x87", 11), false},
      {std::string("\x00\x00\x00\x0CJXL \x0D\x0A\x87\x0B", 12), false},
      {std::string("\x00\x00\x00\x0Cjxl \x0D\x0A\x87\x0A", 12), false},
      {"\x89PNG\r\n\x1A\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(isJXL(c.bytes), c.want);
  }
  ImageRef still = Pattern(8, 8);
  EXPECT_TRUE(isJXL(Encode(still.get(), ".jxl")));
}

TEST(JxlTest, CountsFramesFromHeaders) {
  ImageRef still = Pattern(kWidth, kHeight);
  EXPECT_EQ(jxlFrameCount(Encode(still.get(), ".jxl")), 1);
  ImageRef strip = Frames(kWidth, kHeight, kFrames, 3);
  const std::string animation = MustSave(strip.get());
  EXPECT_EQ(jxlFrameCount(animation), kFrames);
  EXPECT_EQ(jxlFrameCount(InContainer(animation)), kFrames);
  ImageRef one = Frames(kWidth, kHeight, 1, 3);
  EXPECT_EQ(jxlFrameCount(MustSave(one.get())), 1);
}

// Every frame comes back exactly, with its delay and the loop count, and the
// pixels are owned by the result (the bytes are gone before they are read).
TEST(JxlTest, LosslessAnimationRoundTrips) {
  const std::vector<int> delays = {40, 80, 120, 160, 1000};
  for (const int bands : {1, 2, 3, 4}) {
    SCOPED_TRACE(bands);
    ImageRef strip = Animated(Frames(kWidth, kHeight, kFrames, bands).get(), delays, 3);
    testing::StderrCapture capture;
    auto loaded = [&] {
      std::string bytes = MustSave(strip.get());
      return jxlLoadFrames(bytes, 0, -1);
    }();
    ASSERT_TRUE(loaded) << loaded.error().message();
    VipsImage* out = loaded->get();
    EXPECT_EQ(out->Xsize, kWidth);
    EXPECT_EQ(out->Ysize, kHeight * kFrames);
    EXPECT_EQ(out->Bands, bands);
    EXPECT_EQ(out->BandFmt, VIPS_FORMAT_UCHAR);
    EXPECT_EQ(out->Type, bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB);
    EXPECT_EQ(IntField(out, VIPS_META_PAGE_HEIGHT, 0), kHeight);
    EXPECT_EQ(IntField(out, VIPS_META_N_PAGES, 0), kFrames);
    EXPECT_EQ(IntArray(out, "delay"), delays);
    EXPECT_EQ(IntField(out, "loop", -1), 3);
    EXPECT_FALSE(Has(out, VIPS_META_ICC_NAME));  // sRGB pixels carry no profile
    EXPECT_EQ(MaxAbsDiff(out, strip.get()), 0);
    EXPECT_EQ(capture.Finish(), "");
  }
}

TEST(JxlTest, DelayAndLoopDefaults) {
  static const struct {
    const char* name;
    std::vector<int> delays;  // empty: no "delay" field
    std::optional<int> loop;
    std::vector<int> want_delays;
    int want_loop;
  } kCases[] = {
      {"no fields", {}, std::nullopt, {100, 100, 100, 100, 100}, 0},
      {"short delay array", {30, 60}, 2, {30, 60, 100, 100, 100}, 2},
      // A zero-length frame would be merged into the next: it lasts 1 ms.
      {"zero and negative delays", {0, -5, 20, 0, 0}, -1, {1, 1, 20, 1, 1}, 0},
      {"long delay array", {10, 20, 30, 40, 50, 60, 70}, 0, {10, 20, 30, 40, 50}, 0},
  };
  ImageRef frames = Frames(kWidth, kHeight, kFrames, 3);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ImageRef strip = Animated(frames.get(), c.delays, c.loop);
    const std::string bytes = MustSave(strip.get());
    EXPECT_EQ(jxlFrameCount(bytes), kFrames);
    auto loaded = jxlLoadFrames(bytes, 0, -1);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(IntArray(loaded->get(), "delay"), c.want_delays);
    EXPECT_EQ(IntField(loaded->get(), "loop", -1), c.want_loop);
    EXPECT_EQ(MaxAbsDiff(loaded->get(), frames.get()), 0);
  }
}

TEST(JxlTest, PageAndCountSelectFrames) {
  const std::vector<int> delays = {10, 20, 30, 40, 50};
  ImageRef strip = Animated(Frames(kWidth, kHeight, kFrames, 4).get(), delays, 0);
  const std::string bytes = MustSave(strip.get());
  static const struct {
    std::int64_t page, n;
    int first, count;
  } kCases[] = {
      {2, 1, 2, 1}, {3, -1, 3, 2}, {0, -1, 0, 5}, {1, 3, 1, 3}, {4, 1, 4, 1}, {0, 5, 0, 5},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "page " << c.page << " n " << c.n);
    for (const std::string& file : {bytes, InContainer(bytes)}) {
      auto loaded = jxlLoadFrames(file, c.page, c.n);
      ASSERT_TRUE(loaded) << loaded.error().message();
      VipsImage* out = loaded->get();
      EXPECT_EQ(out->Ysize, c.count * kHeight);
      EXPECT_EQ(IntField(out, VIPS_META_N_PAGES, 0), c.count);
      EXPECT_EQ(IntArray(out, "delay"),
                std::vector<int>(delays.begin() + c.first, delays.begin() + c.first + c.count));
      ImageRef want = FramesOf(strip.get(), c.first, c.count, kHeight);
      EXPECT_EQ(MaxAbsDiff(out, want.get()), 0);
    }
  }
}

TEST(JxlTest, RefusesPagesOutsideTheFile) {
  ImageRef strip = Frames(kWidth, kHeight, kFrames, 3);
  const std::string bytes = MustSave(strip.get());
  static const struct {
    std::int64_t page, n;
  } kCases[] = {{5, 1}, {5, -1}, {9, -1}, {-1, 1}, {-1, -1}, {0, 0}, {0, -2}, {3, 3}, {0, 6}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "page " << c.page << " n " << c.n);
    ExpectLoadError(jxlLoadFrames(bytes, c.page, c.n));
  }
  ImageRef still = Pattern(kWidth, kHeight);
  ExpectLoadError(jxlLoadFrames(Encode(still.get(), ".jxl"), 1, 1));
}

// A still image loads as libvips loads it, without animation fields.
TEST(JxlTest, LoadsStillImages) {
  for (const int bands : {1, 3, 4}) {
    SCOPED_TRACE(bands);
    ImageRef still = Pattern(kWidth, kHeight, bands);
    const std::string bytes = Encode(still.get(), ".jxl[lossless]");
    auto loaded = jxlLoadFrames(bytes, 0, 1);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->get()->Bands, bands);
    EXPECT_EQ(MaxAbsDiff(loaded->get(), still.get()), 0);
    for (const char* field : {VIPS_META_PAGE_HEIGHT, VIPS_META_N_PAGES, "delay", "loop"})
      EXPECT_FALSE(Has(loaded->get(), field)) << field;
    auto all = jxlLoadFrames(bytes, 0, -1);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->get()->Ysize, kHeight);
  }
}

// libvips's own loader reads what is written here. This libvips decodes every
// frame of an animation into the same buffer, so what it shows is the last
// frame: the pixels our loader gives for that frame.
TEST(JxlTest, LibvipsReadsTheOutput) {
  for (const bool lossless : {true, false}) {
    SCOPED_TRACE(lossless ? "lossless" : "lossy");
    ImageRef strip = Frames(kWidth, kHeight, kFrames, 4);
    const std::string bytes =
        MustSave(strip.get(), {.quality = 90, .lossless = lossless, .effort = 3});
    ImageRef read = Decode(bytes);
    ASSERT_TRUE(read);
    EXPECT_EQ(read.get()->Xsize, kWidth);
    EXPECT_EQ(read.get()->Ysize, kHeight);
    EXPECT_EQ(read.get()->Bands, 4);
    auto last = jxlLoadFrames(bytes, kFrames - 1, 1);
    ASSERT_TRUE(last) << last.error().message();
    EXPECT_EQ(MaxAbsDiff(read.get(), last->get()), 0);
    if (lossless) {
      ImageRef want = FramesOf(strip.get(), kFrames - 1, 1, kHeight);
      EXPECT_EQ(MaxAbsDiff(read.get(), want.get()), 0);
    }
  }
}

// Lossy frames are those libvips's own jxlsave writes at the same Q (the same
// distance), and a lower Q writes a smaller file down to Q 1, whose distance
// is kept within libjxl's range (or it would print a complaint and fail).
TEST(JxlTest, LossyFollowsLibvipsQualityScale) {
  ImageRef still = Frames(64, 48, 1, 3);
  for (const int quality : {100, 90, 75, 50, 30}) {
    SCOPED_TRACE(quality);
    auto ours = jxlLoadFrames(MustSave(still.get(), {.quality = quality, .effort = 3}), 0, 1);
    ASSERT_TRUE(ours) << ours.error().message();
    const std::string own = Encode(still.get(), ".jxl[Q=" + std::to_string(quality) + ",effort=3]");
    ImageRef theirs = Decode(own);
    ASSERT_TRUE(theirs);
    EXPECT_EQ(MaxAbsDiff(ours->get(), theirs.get()), 0);
  }
  ImageRef strip = Frames(64, 48, 3, 3);
  size_t previous = SIZE_MAX;
  for (const int quality : {100, 75, 30, 5, 1}) {
    SCOPED_TRACE(quality);
    testing::StderrCapture capture;
    const std::string bytes = MustSave(strip.get(), {.quality = quality, .effort = 3});
    EXPECT_EQ(capture.Finish(), "");
    EXPECT_LT(bytes.size(), previous);
    previous = bytes.size();
    auto loaded = jxlLoadFrames(bytes, 0, -1);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->get()->Ysize, 48 * 3);
  }
}

TEST(JxlTest, ColourProfiles) {
  ImageRef rgb = Frames(kWidth, kHeight, 3, 3);
  ImageRef grey = Frames(kWidth, kHeight, 3, 1);
  static const struct {
    const char* name;
    bool grey;
    const char* profile;
    bool want_profile;
  } kCases[] = {
      {"display p3", false, "p3", true},
      // libvips's sRGB profile is no exact match of libjxl's sRGB: kept too.
      {"libvips's sRGB", false, "srgb", true},
      // An RGB profile cannot describe grey pixels: written as grey sRGB.
      {"RGB profile on grey", true, "srgb", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ImageRef strip = WithProfile(c.grey ? grey.get() : rgb.get(), c.profile);
    auto loaded = jxlLoadFrames(MustSave(strip.get()), 0, -1);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(MaxAbsDiff(loaded->get(), strip.get()), 0);
    const void* data = nullptr;
    size_t length = 0;
    const bool has = Has(loaded->get(), VIPS_META_ICC_NAME) &&
                     vips_image_get_blob(loaded->get(), VIPS_META_ICC_NAME, &data, &length) == 0;
    EXPECT_EQ(has, c.want_profile);
    if (has) {
      // The same colours: both convert to the same sRGB through their profile.
      VipsImage* converted = nullptr;
      ASSERT_EQ(vips_icc_transform(loaded->get(), &converted, "srgb", "embedded", TRUE, nullptr),
                0);
      ImageRef c1 = ImageRef::Adopt(converted);
      VipsImage* expected = nullptr;
      ASSERT_EQ(vips_icc_transform(strip.get(), &expected, "srgb", "embedded", TRUE, nullptr), 0);
      ImageRef c2 = ImageRef::Adopt(expected);
      EXPECT_LE(MaxAbsDiff(c1.get(), c2.get()), 1);
    }
  }
}

// libjxl decodes a lossy file whose profile it cannot name into linear light
// unless told otherwise; 8-bit linear pixels would band in the shadows. They
// come as sRGB instead, and the lossless file keeps the profile itself.
TEST(JxlTest, UnnamedProfileDecodesToSrgb) {
  ImageRef strip = Frames(64, 48, 2, 3);
  ImageRef with_profile = testing::Copy(strip.get());
  const std::string icc = UnnamedProfile();
  vips_image_set_blob_copy(with_profile.get(), VIPS_META_ICC_NAME, icc.data(), icc.size());
  VipsImage* in_srgb = nullptr;
  ASSERT_EQ(vips_icc_transform(with_profile.get(), &in_srgb, "srgb", "embedded", TRUE, nullptr), 0);
  ImageRef want = ImageRef::Adopt(in_srgb);

  auto lossy = jxlLoadFrames(MustSave(with_profile.get(), {.quality = 95, .effort = 3}), 0, -1);
  ASSERT_TRUE(lossy) << lossy.error().message();
  EXPECT_FALSE(Has(lossy->get(), VIPS_META_ICC_NAME));
  EXPECT_LT(AvgAbsDiff(lossy->get(), want.get()), 8);

  auto lossless = jxlLoadFrames(MustSave(with_profile.get()), 0, -1);
  ASSERT_TRUE(lossless) << lossless.error().message();
  EXPECT_EQ(MaxAbsDiff(lossless->get(), strip.get()), 0);
  const void* data = nullptr;
  size_t length = 0;
  ASSERT_EQ(vips_image_get_blob(lossless->get(), VIPS_META_ICC_NAME, &data, &length), 0);
  EXPECT_EQ(std::string_view(static_cast<const char*>(data), length), icc);
}

// Strips that are not 8-bit sRGB or b-w are converted first.
TEST(JxlTest, ConvertsOtherFormatsToEightBit) {
  for (const int bands : {1, 3}) {
    SCOPED_TRACE(bands);
    ImageRef strip = Frames(kWidth, kHeight, kFrames, bands);
    VipsImage* wide = nullptr;
    ASSERT_EQ(vips_colourspace(strip.get(), &wide,
                               bands == 1 ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_RGB16,
                               nullptr),
              0);
    ImageRef sixteen = ImageRef::Adopt(wide);
    ASSERT_EQ(sixteen.get()->BandFmt, VIPS_FORMAT_USHORT);
    auto loaded = jxlLoadFrames(MustSave(sixteen.get()), 0, -1);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->get()->BandFmt, VIPS_FORMAT_UCHAR);
    EXPECT_EQ(MaxAbsDiff(loaded->get(), strip.get()), 0);
  }
}

TEST(JxlTest, SaveRefusesWhatIsNoAnimation) {
  ImageRef frames = Frames(kWidth, kHeight, kFrames, 3);
  auto with_page_height = [&](std::optional<int> page_height) {
    ImageRef out = testing::Copy(frames.get());
    vips_image_remove(out.get(), VIPS_META_PAGE_HEIGHT);
    if (page_height) vips_image_set_int(out.get(), VIPS_META_PAGE_HEIGHT, *page_height);
    return out;
  };
  ImageRef five_bands = ImageRef::Adopt([&] {
    VipsImage* joined = nullptr;
    ImageRef extra = Pattern(kWidth, kHeight * kFrames, 2);
    if (vips_bandjoin2(frames.get(), extra.get(), &joined, nullptr) != 0) std::abort();
    vips_image_set_int(joined, VIPS_META_PAGE_HEIGHT, kHeight);
    return joined;
  }());
  ImageRef no_field = with_page_height(std::nullopt);
  ImageRef zero = with_page_height(0);
  ImageRef negative = with_page_height(-16);
  ImageRef uneven = with_page_height(kHeight + 1);
  ImageRef taller = with_page_height(kHeight * kFrames * 2);
  static const JxlAnimationOptions kFine{};
  const struct {
    const char* name;
    VipsImage* strip;
    JxlAnimationOptions options;
  } kCases[] = {
      {"null strip", nullptr, kFine},
      {"no page-height", no_field.get(), kFine},
      {"page-height 0", zero.get(), kFine},
      {"negative page-height", negative.get(), kFine},
      {"page-height not dividing the height", uneven.get(), kFine},
      {"page-height above the height", taller.get(), kFine},
      {"five bands", five_bands.get(), kFine},
      {"quality 0", frames.get(), {.quality = 0}},
      {"quality 101", frames.get(), {.quality = 101}},
      {"effort 0", frames.get(), {.effort = 0}},
      {"effort 10", frames.get(), {.effort = 10}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::StderrCapture capture;
    auto r = jxlSaveAnimation(c.strip, c.options);
    EXPECT_EQ(capture.Finish(), "");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(Errc::kVips));
    EXPECT_TRUE(r.error().message().starts_with("jxlsave: ")) << r.error().message();
  }
}

// A header that declares frames too big to decode is refused as soon as it is
// read, before any allocation of that size.
TEST(JxlTest, RefusesHugeFramesBeforeAllocating) {
  static const struct {
    std::uint32_t width, height;
    std::int64_t n;
  } kCases[] = {
      {16385, 16384, 1},        // one frame just above 2^28 pixels (805 MB)
      {1u << 20, 1u << 20, 1},  // 2^40 pixels
      {1u << 30, 1, 1},         // wider than libvips allows
      {16384, 16384, 2},        // two frames of 768 MiB each
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " n " << c.n);
    testing::StderrCapture capture;
    auto r = jxlLoadFrames(HeaderOnly(c.width, c.height), 0, c.n);
    EXPECT_EQ(WithoutLibjxlTrail(capture.Finish()), "");
    ExpectLoadError(r);
    EXPECT_NE(r.error().message().find(std::to_string(c.width) + "x" + std::to_string(c.height)),
              std::string::npos)
        << r.error().message();
  }
}

// Damaged files: counting and loading fail cleanly or give a whole image.
// Never a crash, never a hang, nothing on standard error but libjxl's trail;
// the runner checks that no libvips object is left behind.
TEST(JxlTest, DamagedFilesFailCleanly) {
  ImageRef strip = Animated(Frames(kWidth, kHeight, kFrames, 4).get(), {10, 20, 30, 40, 50}, 0);
  const std::string lossless = MustSave(strip.get());
  const std::string lossy = MustSave(strip.get(), {.quality = 80, .effort = 3});

  std::vector<std::pair<std::string, std::string>> damaged = {
      {"empty", ""},
      {"signature only", "\xFF\x0A"},
      {"container signature only", InContainer("").substr(0, 12)},
      {"container without codestream", InContainer("")},
      {"header only", HeaderOnly(kWidth, kHeight)},
  };
  for (const auto& [name, file] : {std::pair{"lossless", lossless}, {"lossy", lossy}}) {
    for (size_t keep = 3; keep < file.size(); keep += file.size() / 23 + 1)
      damaged.push_back(
          {std::string(name) + " cut to " + std::to_string(keep), file.substr(0, keep)});
    damaged.push_back({std::string(name) + " last byte cut", file.substr(0, file.size() - 1)});
    for (size_t at = 2; at < file.size(); at += file.size() / 11 + 1) {
      std::string flipped = file;
      flipped[at] = static_cast<char>(flipped[at] ^ 0xFF);
      damaged.push_back({std::string(name) + " byte flipped at " + std::to_string(at), flipped});
    }
    std::string zeroed = file;
    std::fill(zeroed.begin() + static_cast<std::ptrdiff_t>(zeroed.size() / 2), zeroed.end(), '\0');
    damaged.push_back({std::string(name) + " second half zeroed", zeroed});
    damaged.push_back({std::string(name) + " in a cut container",
                       InContainer(file).substr(0, 40 + file.size() / 2)});
  }

  for (const auto& [name, file] : damaged) {
    SCOPED_TRACE(name);
    testing::StderrCapture capture;
    auto count = jxlFrameCount(file);
    if (count) {
      EXPECT_GE(*count, 1);
    } else {
      EXPECT_TRUE(count.error().Is(Errc::kVips));
    }
    for (const auto& [page, n] : {std::pair<std::int64_t, std::int64_t>{0, -1}, {2, 1}}) {
      auto loaded = jxlLoadFrames(file, page, n);
      if (!loaded) {
        EXPECT_TRUE(loaded.error().Is(Errc::kVips));
        EXPECT_TRUE(loaded.error().message().starts_with("jxlload: "));
        continue;
      }
      // A flipped byte may land where it changes pixels only: the result is
      // then a whole image of the declared shape.
      const int page_height = IntField(loaded->get(), VIPS_META_PAGE_HEIGHT, loaded->get()->Ysize);
      EXPECT_GT(page_height, 0);
      EXPECT_EQ(loaded->get()->Ysize % page_height, 0);
      EXPECT_TRUE(testing::ComputePixels(loaded->get()));
    }
    EXPECT_EQ(WithoutLibjxlTrail(capture.Finish()), "");
  }
}

}  // namespace
}  // namespace tessarind::imaging
