/*
 * Exercises UltraHDR gain-map handling end to end. Synthetic JPEGs are built with a half-size gain
 * map whose white quadrant matches the picture's. They are run through Process, Transform or the
 * low-level gainmap helpers, then read back with readUhdr. The checks are that the map kept the
 * output's proportion, stayed aligned, kept its boost metadata and obeyed the pixel limit. Stored
 * and Synthetic produce inputs, Misalignment scores outputs, and Metadata fixes the boost range
 * that several expected numbers derive from.
 */
#include "imaging/gainmap.h"

#include <gtest/gtest.h>

#include <chrono>

#include "imaging/jpeg_segments.h"
#include "imaging/load.h"
#include "imaging/process.h"
#include "imaging/transform.h"
#include "imaging/uhdr.h"
#include "support/exiftool.h"
#include "support/files.h"
#include "support/fixtures.h"

namespace tessarind::imaging {
namespace {

using enum ImageType;

using testing::Decode;
using testing::Encode;

std::string Sample(const char* name) { return testing::Fixture(std::string("uhdr/") + name); }

// A w x h grey-or-RGB picture, black with its top-left quadrant white.
ImageRef Quadrant(int w, int h, int bands) { return testing::Marked(w, h, bands, w / 2, h / 2); }

// Stores `image` as a JPEG for EXIF orientation `orientation`: the pixels are
// turned so that a viewer honouring the tag shows `image` upright.
std::string Stored(VipsImage* image, int orientation, int quality = 95) {
  // Starts from a shared reference; each op below replaces it with the operation's output, so
  // later steps work on the result of the earlier ones.
  ImageRef turned = ImageRef::Share(image);
  // A failed step aborts the run: the helper returns plain bytes, so it has no error value to hand
  // back.
  auto op = [&](auto f) {
    if (!Replace(turned, f)) std::abort();
  };
  // Each case turns the pixels the inverse way of what a viewer applies for that tag; 5 and 7 are
  // the transposed orientations and need a quarter turn plus a flip.
  switch (orientation) {
    case 2:
      op([](VipsImage* in, VipsImage** out) {
        return vips_flip(in, out, VIPS_DIRECTION_HORIZONTAL, nullptr);
      });
      break;
    case 3: op([](VipsImage* in, VipsImage** out) { return vips_rot180(in, out, nullptr); }); break;
    case 4:
      op([](VipsImage* in, VipsImage** out) {
        return vips_flip(in, out, VIPS_DIRECTION_VERTICAL, nullptr);
      });
      break;
    case 5:
      op([](VipsImage* in, VipsImage** out) { return vips_rot90(in, out, nullptr); });
      op([](VipsImage* in, VipsImage** out) {
        return vips_flip(in, out, VIPS_DIRECTION_HORIZONTAL, nullptr);
      });
      break;
    case 6: op([](VipsImage* in, VipsImage** out) { return vips_rot270(in, out, nullptr); }); break;
    case 7:
      op([](VipsImage* in, VipsImage** out) { return vips_rot90(in, out, nullptr); });
      op([](VipsImage* in, VipsImage** out) {
        return vips_flip(in, out, VIPS_DIRECTION_VERTICAL, nullptr);
      });
      break;
    case 8: op([](VipsImage* in, VipsImage** out) { return vips_rot90(in, out, nullptr); }); break;
    default: break;
  }
  // vips_copy always runs, so even orientation 1 ends on a new image rather than the caller's one
  // before metadata is set on it.
  op([](VipsImage* in, VipsImage** out) { return vips_copy(in, out, nullptr); });
  // Orientation 1 stays untagged, the default a reader assumes; any other value records the tag so
  // the loader turns the pixels back upright.
  if (orientation > 1) vips_image_set_int(turned.get(), VIPS_META_ORIENTATION, orientation);
  // The quality goes into the save suffix, so the default gives ".jpg[Q=95]".
  return Encode(turned.get(), ".jpg[Q=" + std::to_string(quality) + "]");
}

// The same range on all three channels lets tests check channel 0 alone; hdrCapacityMax is set to
// the maximum boost.
UhdrMetadata Metadata(double min_boost, double max_boost) {
  UhdrMetadata m;
  m.minContentBoost = {min_boost, min_boost, min_boost};
  m.maxContentBoost = {max_boost, max_boost, max_boost};
  m.hdrCapacityMin = 1;
  m.hdrCapacityMax = max_boost;
  return m;
}

// An UltraHDR JPEG: a 200 x 100 picture and a 100 x 50 grey gain map, both
// black with a white top-left quadrant, stored for `orientation`.
std::string Synthetic(int orientation = 1) {
  // The gain map is half the picture each way, so outputs are expected to carry a map of (w + 1) /
  // 2 by (h + 1) / 2.
  ImageRef picture = Quadrant(200, 100, 3);
  ImageRef gain = Quadrant(100, 50, 1);
  // Both parts go through Stored with the same orientation, so the loader must turn the picture
  // and its map together.
  auto assembled = assembleUhdr(Stored(picture.get(), orientation), Stored(gain.get(), orientation),
                                Metadata(1, 4));
  // assembleUhdr returns an Expected; a fixture that cannot be built stops the run instead of
  // feeding an empty input to a test.
  if (!assembled) std::abort();
  return *assembled;
}

// The mean difference between the output picture (as grey) and its gain map
// scaled to the picture's size: small when the two stayed aligned.
double Misalignment(const std::string& jpeg, const UhdrGainmap& g) {
  // Both images show white in the top-left quadrant on black, so when they are aligned their grey
  // difference is small except near the edges.
  ImageRef picture = Decode(jpeg);
  ImageRef gain = Decode(g.data);
  auto s = Replace(picture, [](VipsImage* in, VipsImage** out) {
    return vips_colourspace(in, out, VIPS_INTERPRETATION_B_W, nullptr);
  });
  // The scale is worked out per axis: a 200 x 100 picture over a 100 x 50 map gives hs = vs = 2.
  const double hs = double(vips_image_get_width(picture.get())) / vips_image_get_width(gain.get());
  const double vs =
      double(vips_image_get_height(picture.get())) / vips_image_get_height(gain.get());
  if (s)
    s = Replace(gain, [&](VipsImage* in, VipsImage** out) {
      return vips_resize(in, out, hs, "vscale", vs, nullptr);
    });
  if (s)
    s = fitExactly(gain, vips_image_get_width(picture.get()), vips_image_get_height(picture.get()));
  // Any failure scores 1e9, far above the 24 the tests allow, so it fails the check instead of
  // passing silently.
  if (!s) return 1e9;
  return testing::AvgAbsDiff(picture.get(), gain.get());
}

TEST(GainmapTest, NeutralGainAndScaling) {
  const auto arrays = [](double min, double max, double gamma) {
    return std::map<std::string, std::array<double, 3>, std::less<>>{
        {"gainmap-min-content-boost", {min, min, min}},
        {"gainmap-max-content-boost", {max, max, max}},
        {"gainmap-gamma", {gamma, gamma, gamma}}};
  };
  // The expectations fit a log-scale formula. With boosts 0.5 to 8 (log2 −1 to 3), a boost of 1
  // (log2 0) lies a quarter of the way, so 255 × 0.25 = 63.75. With boosts 1 to 4 it lies at the
  // bottom, giving 0.
  EXPECT_EQ(neutralGain(arrays(1, 4, 1), 3), (std::vector<double>{0, 0, 0}));
  EXPECT_EQ(neutralGain(arrays(0.5, 8, 1), 1), (std::vector<double>{63.75}));
  EXPECT_EQ(neutralGain(arrays(0.5, 8, 1), 4).size(), 4u);
  EXPECT_EQ(neutralGain(arrays(0.5, 8, 1), 4)[3], 0);  // a fourth band has no metadata
  EXPECT_EQ(neutralGain(arrays(2, 2, 1), 1), (std::vector<double>{0}));  // hi <= lo
  // With boosts 0.25 to 4 the neutral point is halfway, and gamma 2 squares it: 255 × 0.5² =
  // 63.75.
  EXPECT_NEAR(neutralGain(arrays(0.25, 4, 2), 1)[0], 255 * 0.25, 1e-9);  // (1/2)^2

  // scaled multiplies the first argument by the second and divides by the third, rounding half
  // away from zero. For example 750 × 1000 / 4000 = 187.5 gives 188, and −3 × 1 / 2 = −1.5 gives
  // −2.
  EXPECT_EQ(scaled(750, 1000, 4000), 188);  // 187.5 rounds up
  EXPECT_EQ(scaled(3999, 1000, 4000), 1000);
  EXPECT_EQ(scaled(-3, 1, 2), -2);
}

TEST(GainmapTest, SamplesOpenWithTheirGainMap) {
  struct Case {
    const char* file;
    double scale;
    int bands;
  };
  // scale is the picture's width over the map's width: the Paris sample's 403-wide picture carries
  // a 512-wide map, and the other two samples a map as wide as the picture.
  const Case kCases[] = {
      {"red-ultrahdr.jpeg", 1.0, 3},
      {"paris_exif_xmp_gainmap_littleendian.jpg", 403.0 / 512, 1},
      {"seine_sdr_gainmap_srgb.jpg", 1.0, 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    const std::string bytes = Sample(c.file);
    ASSERT_FALSE(bytes.empty());
    auto g = openGainmap(bytes);
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->loaded);
    EXPECT_DOUBLE_EQ(g->scale, c.scale);
    EXPECT_EQ(vips_image_get_bands(g->img.get()), c.bands);
    EXPECT_EQ(g->neutral.size(), static_cast<size_t>(c.bands));
    // The metadata splits into five per-channel arrays and two scalars for every sample, whatever
    // its band count.
    EXPECT_EQ(g->arrays.size(), 5u);
    EXPECT_EQ(g->doubles.size(), 2u);
  }
  // A JPEG without a gain map, a PNG and empty input all give an empty result.
  EXPECT_FALSE(openGainmap(Encode(Quadrant(40, 20, 3).get(), ".jpg")));
  EXPECT_FALSE(openGainmap(Encode(Quadrant(40, 20, 3).get(), ".png")));
  EXPECT_FALSE(openGainmap(""));
}

// Every geometric step moves the gain map with the picture: the output's gain
// map has the output's proportion and lines up with the picture.
TEST(GainmapTest, GainMapFollowsEveryGeometricStep) {
  const std::string bytes = Synthetic();
  struct Case {
    const char* name;
    Options o;
  };
  const Case kCases[] = {
      {"re-encode", {}},
      {"resize", {.Width = 120}},
      {"exact resize", {.Width = 120, .Height = 90}},
      {"crop", {.Width = 60, .Height = 80, .Crop = true}},
      {"crop east", {.Width = 60, .Height = 80, .Crop = true, .Gravity = GravityEast}},
      {"smart crop", {.Width = 80, .Height = 80, .Gravity = GravitySmart}},
      {"extract", {.AreaWidth = 150, .AreaHeight = 60, .Top = 20, .Left = 30}},
      {"rotate 90", {.Rotate = 90}},
      {"rotate 180", {.Rotate = 180}},
      {"rotate 270", {.Rotate = 270}},
      {"flip", {.Flip = true}},
      {"flop", {.Flop = true}},
      {"zoom", {.Zoom = 1}},
      {"embed black", {.Width = 200, .Height = 200, .Embed = true}},
      {"embed copy", {.Width = 200, .Height = 200, .Embed = true, .Extend = ExtendCopy}},
      {"embed mirror", {.Width = 200, .Height = 200, .Embed = true, .Extend = ExtendMirror}},
      {"embed repeat", {.Width = 200, .Height = 200, .Embed = true, .Extend = ExtendRepeat}},
      {"padding", {.Background = {0, 0, 1, 0, false}, .Padding = {10, 20, 30, 40}}},
      {"blur", {.GaussianBlur = {2, 0}}},
      {"stripped", {.Width = 100, .StripMetadata = true}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Options o = c.o;
    // Every case forces JPEG output, the only type that keeps the map (see
    // OnlySRGBJpegOutputKeepsIt).
    o.Type = JPEG;
    auto result = imaging::Process(bytes, o);
    ASSERT_TRUE(result) << result.error().message();
    auto g = readUhdr(result->Body);
    ASSERT_TRUE(g) << "no gain map in the output";
    ImageRef picture = Decode(result->Body);
    const int w = vips_image_get_width(picture.get()), h = vips_image_get_height(picture.get());
    EXPECT_EQ(g->primaryWidth, w);
    ImageRef gain = Decode(g->data);
    // Rounding up means a 120 x 60 output needs a 60 x 30 map, and an odd side of 75 needs 38.
    EXPECT_EQ(vips_image_get_width(gain.get()), (w + 1) / 2);  // the source's proportion, 1/2
    EXPECT_EQ(vips_image_get_height(gain.get()), (h + 1) / 2);
    // 24 is the mean absolute grey difference allowed on a 0–255 scale; a shifted or turned map
    // raises it.
    EXPECT_LT(Misalignment(result->Body, *g), 24);
    // Geometric steps leave the boost metadata untouched: the output still says 1 to 4, as
    // Synthetic set.
    EXPECT_DOUBLE_EQ(g->metadata.maxContentBoost[0], 4);
    EXPECT_DOUBLE_EQ(g->metadata.minContentBoost[0], 1);
  }
}

TEST(GainmapTest, GainMapFollowsEveryOrientation) {
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(orientation);
    // A 200 x 100 upright picture at width 100 gives 100 x 50 for all eight tags. That includes
    // tags 5 to 8, where the stored pixels are 100 x 200, so the picture was turned before the
    // resize.
    auto result = imaging::Process(Synthetic(orientation), {.Width = 100, .Type = JPEG});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->Size, (Size{100, 50}));
    auto g = readUhdr(result->Body);
    ASSERT_TRUE(g);
    EXPECT_LT(Misalignment(result->Body, *g), 24);
  }
}

TEST(GainmapTest, OnlySRGBJpegOutputKeepsIt) {
  const std::string bytes = Synthetic();
  // PNG, WebP and a grey JPEG all lose the map, and the decoded output has no "gainmap-data" field
  // either.
  for (const Options& o : {Options{.Type = PNG}, Options{.Type = WEBP},
                           Options{.Interpretation = InterpretationBW, .Type = JPEG}}) {
    auto result = imaging::Process(bytes, o);
    ASSERT_TRUE(result);
    EXPECT_FALSE(readUhdr(result->Body));
    ImageRef decoded = Decode(result->Body);
    EXPECT_EQ(vips_image_get_typeof(decoded.get(), "gainmap-data"), 0u);
  }
}

TEST(GainmapTest, StrippedJpegKeepsTheGainMapAndNothingElse) {
  // StripMetadata drops EXIF, ICC and IPTC but keeps the gain map.
  auto result = imaging::Process(Sample("seine_sdr_gainmap_srgb.jpg"),
                                 {.Width = 200, .StripMetadata = true, .Type = JPEG});
  ASSERT_TRUE(result);
  EXPECT_TRUE(readUhdr(result->Body));
  ImageRef decoded = Decode(result->Body);
  EXPECT_EQ(vips_image_get_typeof(decoded.get(), VIPS_META_EXIF_NAME), 0u);
  EXPECT_EQ(vips_image_get_typeof(decoded.get(), VIPS_META_ICC_NAME), 0u);
  EXPECT_EQ(vips_image_get_typeof(decoded.get(), "iptc-data"), 0u);
}

// Our own output read again gives the same metadata, and the same job twice
// gives identical bytes.
TEST(GainmapTest, RoundTripAndDeterminism) {
  for (const char* file : {"red-ultrahdr.jpeg", "paris_exif_xmp_gainmap_littleendian.jpg",
                           "seine_sdr_gainmap_srgb.jpg"}) {
    SCOPED_TRACE(file);
    const std::string bytes = Sample(file);
    auto source = readUhdr(bytes);
    ASSERT_TRUE(source);
    auto first = imaging::Process(bytes, {.Width = 150, .Type = JPEG});
    auto second = imaging::Process(bytes, {.Width = 150, .Type = JPEG});
    ASSERT_TRUE(first && second);
    // The same job must give byte-for-byte identical output.
    EXPECT_EQ(first->Body, second->Body);
    auto out = readUhdr(first->Body);
    ASSERT_TRUE(out);
    for (int i = 0; i < 3; ++i) {
      // Boosts and capacity are compared with a relative tolerance of one part in a million, gamma
      // and offsets absolutely, since the values pass through a write and a read.
      EXPECT_NEAR(out->metadata.maxContentBoost[i], source->metadata.maxContentBoost[i],
                  1e-6 * source->metadata.maxContentBoost[i]);
      EXPECT_NEAR(out->metadata.gamma[i], source->metadata.gamma[i], 1e-6);
      EXPECT_NEAR(out->metadata.offsetSdr[i], source->metadata.offsetSdr[i], 1e-9);
    }
    EXPECT_NEAR(out->metadata.hdrCapacityMax, source->metadata.hdrCapacityMax,
                1e-6 * source->metadata.hdrCapacityMax);

    // An independent reader finds the gain map through our MPF index.
    EXPECT_EQ(out->data, std::string_view(first->Body).substr(jpegLength(first->Body).value_or(0)));
    // MpfIndexMatches checks the MPF index without going through readUhdr.
    EXPECT_TRUE(testing::MpfIndexMatches(first->Body));
  }
}

TEST(GainmapTest, IntermediateSourcesCloneTheirGainMap) {
  auto source = NewSource(Synthetic());
  ASSERT_TRUE(source);
  // Transform gives an intermediate source. Processing it twice must yield an aligned map both
  // times, so the first Process must leave the map the second one needs.
  auto step = source->Transform({.Width = 100, .Type = JPEG});
  ASSERT_TRUE(step) << step.error().message();
  for (int i = 0; i < 2; ++i) {
    auto out = step->Process({.Rotate = 90, .Type = JPEG});
    ASSERT_TRUE(out);
    auto g = readUhdr(out->Body);
    ASSERT_TRUE(g);
    EXPECT_LT(Misalignment(out->Body, *g), 24);
  }
}

TEST(GainmapTest, EmbedFillsWithNeutralOrZero) {
  UhdrGainmap found;
  ImageRef grey = Quadrant(40, 20, 1);
  found.data = Encode(grey.get(), ".jpg");
  found.metadata = Metadata(0.5, 8);
  found.primaryWidth = 80;
  // A primaryWidth of 80 over a 40-wide map gives scale 2.
  auto g = newGainmap(found);
  ASSERT_TRUE(g);
  EXPECT_DOUBLE_EQ(g->scale, 2);
  // Sizes here are given in base pixels; at scale 2 the 80-high result becomes a 40-row map, as
  // checked next.
  ASSERT_TRUE(gainmap::embed(g.get(), 80, 40, 0, 20, 80, 80, VIPS_EXTEND_WHITE));
  EXPECT_EQ(vips_image_get_height(g->img.get()), 40);
  EXPECT_NEAR(testing::PixelAt(g->img.get(), 30, 5), 63.75, 1);  // new area: no boost
  auto h = newGainmap(found);
  // With black extension the added area is 0 instead of the neutral value.
  ASSERT_TRUE(gainmap::embed(h.get(), 80, 40, 0, 20, 80, 80, VIPS_EXTEND_BLACK));
  EXPECT_EQ(testing::PixelAt(h->img.get(), 30, 5), 0);
  // A blur with sigma 2 on a base twice as wide blurs the gain map with 1.
  ASSERT_TRUE(gainmap::blur(h.get(), 80, 2, 0));
  // Shrinking acts once, on the pristine decode only.
  auto k = newGainmap(found);
  ASSERT_TRUE(gainmap::shrink(k.get(), 2));
  EXPECT_EQ(vips_image_get_width(k->img.get()), 20);
  ASSERT_TRUE(gainmap::shrink(k.get(), 2));
  EXPECT_EQ(vips_image_get_width(k->img.get()), 20);
  // Nothing happens without a gain map.
  EXPECT_TRUE(gainmap::resize(nullptr, 1, 1, 2, 2));
  ImageRef plain = Quadrant(10, 10, 3);
  // A null gain map is a no-op that succeeds.
  EXPECT_TRUE(attachGainmap(plain, nullptr));
}

// A gain map counts against the pixel limit like its picture: its declared
// size before it is decoded, and its size after every step it follows.
TEST(GainmapTest, GainMapsObeyThePixelLimit) {
  const std::string picture = Stored(Quadrant(200, 100, 3).get(), 1);
  const auto uhdr = [&](const std::string& gain) {
    auto assembled = assembleUhdr(picture, gain, Metadata(1, 4));
    if (!assembled) std::abort();
    return *assembled;
  };
  // A 400 x 200 map on the 200 x 100 picture makes "larger" a map twice the picture's size each
  // way.
  const std::string gain = Stored(Quadrant(400, 200, 1).get(), 1);
  // A file of a few kilobytes whose gain map declares 65500 x 49000.
  const std::string declared = uhdr(testing::WithJpegFrame(gain, 65500, 49000, 1));
  const std::string larger = uhdr(gain);  // 400 x 200 on a 200 x 100 picture
  struct Case {
    const char* name;
    const std::string* bytes;
    Options o;
    bool refused;
  };
  // Worked numbers: 65500 × 49000 is about 3.2e9, far above 18e6, so that file is refused from its
  // declared size. At width 100 the map follows to 200 x 100, 2e4 pixels, under 1e5. At the
  // picture's size the map stays 400 x 200, 8e4 pixels, over 7e4. At width 300 it grows to 600 x
  // 300, 1.8e5 pixels, over 1e5, while the 300 x 150 picture stays under.
  const Case kCases[] = {
      {"declared size above the limit",
       &declared,
       {.Width = 200, .Type = JPEG, .MaxPixels = 18e6},
       true},
      {"larger than its picture, within the limit",
       &larger,
       {.Width = 100, .Type = JPEG, .MaxPixels = 1e5},
       false},
      {"larger than the limit at the picture's size",
       &larger,
       {.Type = JPEG, .MaxPixels = 7e4},
       true},
      {"a step takes it above the limit",
       &larger,
       {.Width = 300, .Type = JPEG, .MaxPixels = 1e5},
       true},
      {"no limit", &larger, {.Width = 300, .Type = JPEG}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Only decoding a gain map of the declared size comes near a minute.
    const auto start = std::chrono::steady_clock::now();
    auto result = imaging::Process(*c.bytes, c.o);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
    if (c.refused) {
      ASSERT_FALSE(result);
      // A map over the limit is refused with the same ErrResolutionTooBig as an oversized picture.
      EXPECT_TRUE(result.error().Is(ErrResolutionTooBig));
    } else {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_TRUE(readUhdr(result->Body));
    }
  }
  // A real sample's gain map is larger than its picture (512 x 384 on 403 x 302).
  auto sample = imaging::Process(Sample("paris_exif_xmp_gainmap_littleendian.jpg"),
                                 {.Width = 200, .Type = JPEG, .MaxPixels = 18e6});
  // 512 × 384 is 196,608 pixels, well under 18e6, so a map larger than its picture is not refused
  // for that alone.
  ASSERT_TRUE(sample) << sample.error().message();
  EXPECT_TRUE(readUhdr(sample->Body));
}

}  // namespace
}  // namespace tessarind::imaging
