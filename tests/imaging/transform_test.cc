/*
 * Tests the transform stage of imaging::Process from end to end. Each case encodes a synthetic
 * picture, processes it with a set of Options, decodes the output through Processed, and checks
 * its size, band count and pixels at known places. Marked, Apply and the rotate and flip wrappers
 * build pictures with a white square in the top-left corner, so a rotation or EXIF orientation can
 * be traced by where the square lands. Crop, focus, embed and padding cases compare output pixels
 * with the same Pattern at the expected offset, and calculateCrop, background and transformImage
 * are also called directly.
 */
#include "imaging/transform.h"

#include <gtest/gtest.h>

#include "imaging/load.h"
#include "imaging/process.h"
#include "support/fixtures.h"

namespace tessarind::imaging {
namespace {

using enum ImageType;

using testing::Decode;
using testing::Encode;
using testing::Pattern;
using testing::PixelAt;

// Processes `bytes` and decodes the result again (kept with its bytes).
struct Output {
  // Keeps the encoded output that image was decoded from.
  std::string body;
  ImageRef image;
  // These accessors read a null image when Processed failed, so callers assert on image first
  // where it matters.
  int width() const { return vips_image_get_width(image.get()); }
  int height() const { return vips_image_get_height(image.get()); }
  int bands() const { return vips_image_get_bands(image.get()); }
};

Output Processed(const std::string& bytes, Options o) {
  auto result = imaging::Process(bytes, std::move(o));
  // A failure is recorded but not fatal; the empty Output with a null image lets the caller's
  // ASSERT_TRUE(out.image) stop the case.
  if (!result) {
    ADD_FAILURE() << result.error().message();
    return {};
  }
  // The body is moved in first and decoded from out.body, so the image is built from bytes that
  // the Output keeps.
  Output out{std::move(result->Body), {}};
  out.image = Decode(out.body);
  return out;
}

Error ProcessError(const std::string& bytes, Options o) {
  auto result = imaging::Process(bytes, std::move(o));
  // The placeholder error only keeps the caller running; ADD_FAILURE has already marked the test
  // failed.
  if (result) {
    ADD_FAILURE() << "processing succeeded";
    return Error(Errc::kVips, "");
  }
  return result.error();
}

// A black w x h RGB image with a white square in its top-left corner.
ImageRef Marked(int w, int h, int square = 6) { return testing::Marked(w, h, 3, square, square); }

// Takes the image by value and returns the result; a gtest ASSERT cannot return from a function
// with a value, so a failed operation aborts.
ImageRef Apply(ImageRef image, int (*op)(VipsImage*, VipsImage**)) {
  VipsImage* out = nullptr;
  if (op(image.get(), &out)) std::abort();
  return ImageRef::Adopt(out);
}

// Fixed-argument wrappers around the variadic libvips calls, so they fit Apply's function-pointer
// type.
int Rot90(VipsImage* in, VipsImage** out) { return vips_rot90(in, out, nullptr); }
int Rot180(VipsImage* in, VipsImage** out) { return vips_rot180(in, out, nullptr); }
int Rot270(VipsImage* in, VipsImage** out) { return vips_rot270(in, out, nullptr); }
int FlipH(VipsImage* in, VipsImage** out) {
  return vips_flip(in, out, VIPS_DIRECTION_HORIZONTAL, nullptr);
}
int FlipV(VipsImage* in, VipsImage** out) {
  return vips_flip(in, out, VIPS_DIRECTION_VERTICAL, nullptr);
}

// Band-0 thresholds leave room for JPEG noise around the marker's edges.
bool IsWhite(VipsImage* image, int x, int y) { return PixelAt(image, x, y) > 200; }
bool IsBlack(VipsImage* image, int x, int y) { return PixelAt(image, x, y) < 60; }

TEST(TransformTest, SizesOfEveryMode) {
  const std::string png = Encode(Pattern(400, 200, 3).get(), ".png");
  struct Case {
    const char* name;
    Options o;
    int width, height;
  };
  // Input is 400 x 200. Width 100 alone keeps the ratio, 200 × 100 / 400 = 50. An 800 box with
  // Embed and no Enlarge leaves 400 x 200. Rotate 360 turns the exact 100 x 100 into a 100 x 50
  // fit. Rotate 90 with width 100 scales the turned 200 x 400 picture, giving 100 x 200.
  const Case kCases[] = {
      {"nothing asked", {}, 400, 200},
      {"width only: implicit force", {.Width = 100}, 100, 50},
      {"height only", {.Height = 50}, 100, 50},
      {"both: exact, ratio changes", {.Width = 100, .Height = 100}, 100, 100},
      {"embed", {.Width = 100, .Height = 100, .Embed = true}, 100, 100},
      {"crop", {.Width = 100, .Height = 100, .Crop = true}, 100, 100},
      {"rotate 360 turns the exact resize into a fit",
       {.Width = 100, .Height = 100, .Rotate = 360},
       100,
       50},
      {"implicit force enlarges", {.Width = 800}, 800, 400},
      {"no enlargement: the box falls back",
       {.Width = 800, .Height = 800, .Embed = true},
       400,
       200},
      {"enlarge", {.Width = 800, .Height = 800, .Embed = true, .Enlarge = true}, 800, 800},
      {"force", {.Width = 50, .Height = 70, .Force = true}, 50, 70},
      {"a 1 x 1 box", {.Width = 1, .Height = 1}, 1, 1},
      {"negative sizes are not given", {.Width = -5, .Height = -1}, 400, 200},
      {"rotated fit", {.Width = 100, .Rotate = 90}, 100, 200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A copy, because the table is const; PNG output is lossless and decodes back to the same
    // size.
    Options o = c.o;
    o.Type = PNG;
    const Output out = Processed(png, o);
    ASSERT_TRUE(out.image);
    EXPECT_EQ(out.width(), c.width);
    EXPECT_EQ(out.height(), c.height);
  }
}

// Every EXIF orientation: the stored pixels are the upright picture turned the
// other way; after processing the marker is back in the top-left corner.
TEST(TransformTest, EveryExifOrientationIsUprightAfterwards) {
  struct Case {
    int orientation;
    std::vector<int (*)(VipsImage*, VipsImage**)> stored;  // applied to the upright picture
  };
  // Each list is the turn that stores the upright picture for that EXIF value, applied in order:
  // {Rot90, FlipH} rotates first, then mirrors.
  const Case kCases[] = {
      {1, {}},       {2, {FlipH}},        {3, {Rot180}},
      {4, {FlipV}},  {5, {Rot90, FlipH}},  // transpose
      {6, {Rot270}}, {7, {Rot90, FlipV}},  // transverse
      {8, {Rot90}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.orientation);
    ImageRef stored = Marked(60, 30, 10);
    for (auto op : c.stored) stored = Apply(std::move(stored), op);
    stored = testing::Copy(stored.get());
    // The orientation tag is saved into the JPEG, so the loader sees it as it would see a camera
    // file.
    vips_image_set_int(stored.get(), VIPS_META_ORIENTATION, c.orientation);
    const std::string jpeg = Encode(stored.get(), ".jpg[Q=95]");

    const Output out = Processed(jpeg, {.Type = PNG});
    ASSERT_TRUE(out.image);
    // Upright size is 60 x 30 whatever the stored pixels are. The 10-pixel marker must cover (3,
    // 3), and the far corner (56, 26) must stay black.
    EXPECT_EQ(out.width(), 60);
    EXPECT_EQ(out.height(), 30);
    EXPECT_TRUE(IsWhite(out.image.get(), 3, 3));
    EXPECT_TRUE(IsBlack(out.image.get(), 56, 26));

    // Width 30 applies to the upright picture.
    const Output scaled = Processed(jpeg, {.Width = 30, .Type = PNG});
    // 60 x 30 scaled to width 30 gives 30 x 15, so the width applies after turning upright.
    EXPECT_EQ(scaled.width(), 30);
    EXPECT_EQ(scaled.height(), 15);

    // Orientations 5 to 8 swap the axes, so the stored picture is 30 x 60; with NoAutoRotate the
    // output keeps that stored width of 30.
    if (c.orientation >= 5) {
      const Output untouched = Processed(jpeg, {.NoAutoRotate = true, .Type = PNG});
      EXPECT_EQ(untouched.width(), 30);  // the stored size
    }
  }
}

TEST(TransformTest, RotationsFlipsAndZoom) {
  const std::string png = Encode(Marked(40, 20).get(), ".png");
  struct Case {
    const char* name;
    Options o;
    int width, height;
    int white_x, white_y;  // where the marker ends up
  };
  // Input is 40 x 20 with a 6-pixel marker at the top-left. A 90° turn gives 20 x 40 with the
  // marker near (17, 2). 450 acts as 90, while -90, -1 and INT64_MIN all act as 270, putting the
  // marker near (2, 37). 45 turns nothing. Zoom 1 doubles the picture, so the marker grows to 12
  // pixels and covers (10, 10); zoom 2 gives 18 pixels, covering (16, 16).
  const Case kCases[] = {
      {"rotate 90", {.Rotate = 90}, 20, 40, 17, 2},
      {"rotate 450", {.Rotate = 450}, 20, 40, 17, 2},
      {"rotate -90", {.Rotate = -90}, 20, 40, 2, 37},
      {"rotate 180", {.Rotate = 180}, 40, 20, 37, 17},
      {"rotate 45: none", {.Rotate = 45}, 40, 20, 2, 2},
      {"rotate -1: 270", {.Rotate = -1}, 20, 40, 2, 37},
      {"rotate INT64_MIN", {.Rotate = INT64_MIN}, 20, 40, 2, 37},
      {"flip: mirrored left to right", {.Flip = true}, 40, 20, 37, 2},
      {"flop: upside down", {.Flop = true}, 40, 20, 2, 17},
      {"flip and flop", {.Flip = true, .Flop = true}, 40, 20, 37, 17},
      {"zoom 1 doubles", {.Zoom = 1}, 80, 40, 10, 10},
      {"zoom 2 triples", {.Zoom = 2}, 120, 60, 16, 16},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Options o = c.o;
    o.Type = PNG;
    const Output out = Processed(png, o);
    ASSERT_TRUE(out.image);
    EXPECT_EQ(out.width(), c.width);
    EXPECT_EQ(out.height(), c.height);
    // Only the marker position is checked, which tells a rotation apart from a flip of the same
    // size.
    EXPECT_TRUE(IsWhite(out.image.get(), c.white_x, c.white_y));
  }
  // A zoom runs before the resize, which still reaches the absolute size.
  const Output zoomed = Processed(png, {.Width = 30, .Zoom = 3, .Type = PNG});
  EXPECT_EQ(zoomed.width(), 30);
  EXPECT_EQ(zoomed.height(), 15);
}

TEST(TransformTest, CropByEveryGravity) {
  // No resampling (the ratio is 1 on the cut axis), so pixels identify the offset.
  const std::string wide = Encode(Pattern(200, 100, 3).get(), ".png");
  const std::string tall = Encode(Pattern(100, 200, 3).get(), ".png");
  ImageRef pattern_wide = Pattern(200, 100, 3);
  ImageRef pattern_tall = Pattern(100, 200, 3);
  // Tries every gravity value from 0 to 10. GravitySmart is skipped because its window depends on
  // the picture's content, not on a fixed offset.
  for (std::int64_t g = 0; g <= 10; ++g) {
    const Gravity gravity = static_cast<Gravity>(g);
    if (gravity == GravitySmart) continue;
    SCOPED_TRACE(g);
    const Output across = Processed(
        wide, {.Width = 50, .Height = 100, .Crop = true, .Gravity = gravity, .Type = PNG});
    ASSERT_EQ(across.width(), 50);
    // The expected offset comes from calculateCrop itself, so this checks that Process applies
    // that offset, not which offset each gravity picks.
    const auto [x, y0] = calculateCrop(200, 100, 50, 100, gravity);
    // The output's first pixel must equal the pattern at column x of row 0, since the crop cuts
    // only across.
    EXPECT_EQ(PixelAt(across.image.get(), 0, 0), PixelAt(pattern_wide.get(), int(x), 0));

    const Output down = Processed(
        tall, {.Width = 100, .Height = 50, .Crop = true, .Gravity = gravity, .Type = PNG});
    ASSERT_EQ(down.height(), 50);
    const auto [x0, y] = calculateCrop(100, 200, 100, 50, gravity);
    EXPECT_EQ(PixelAt(down.image.get(), 0, 0), PixelAt(pattern_tall.get(), 0, int(y)));
  }
}

// A 300 x 100 black picture with a busy bright patch near its right edge.
std::string BusyRight() {
  VipsImage* black = nullptr;
  // Three-band black, so the inserted 3-band patch matches its band count.
  vips_black(&black, 300, 100, "bands", 3, nullptr);
  ImageRef base = ImageRef::Adopt(black);
  ImageRef patch = Pattern(60, 60, 3, 5);
  VipsImage* inserted = nullptr;
  // The patch covers x 230 to 289 and y 20 to 79, well right of the centre window.
  vips_insert(base.get(), patch.get(), &inserted, 230, 20, nullptr);
  ImageRef out = ImageRef::Adopt(inserted);
  VipsImage* typed = nullptr;
  // Cast to 8 bits and tagged sRGB so it encodes as a normal 8-bit colour PNG.
  vips_cast_uchar(out.get(), &typed, nullptr);
  ImageRef result = ImageRef::Adopt(typed);
  VipsImage* srgb = nullptr;
  vips_copy(result.get(), &srgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
  return Encode(ImageRef::Adopt(srgb).get(), ".png");
}

TEST(TransformTest, SmartCropAndFocus) {
  const std::string busy = BusyRight();
  double avg_smart = 0, avg_centre = 0;
  const Output smart =
      Processed(busy, {.Width = 100, .Height = 100, .Gravity = GravitySmart, .Type = PNG});
  ASSERT_EQ(smart.width(), 100);
  ASSERT_EQ(smart.height(), 100);
  vips_avg(smart.image.get(), &avg_smart, nullptr);
  const Output centre = Processed(busy, {.Width = 100, .Height = 100, .Crop = true, .Type = PNG});
  vips_avg(centre.image.get(), &avg_centre, nullptr);
  // The 300 x 100 picture needs no scaling for a 100-high box, and the centre window is x 100 to
  // 199, which is all black.
  EXPECT_GT(avg_smart, avg_centre + 5);  // the centre window is all black

  // Gravity smart without a box smaller than the image cuts nothing.
  const Output whole = Processed(busy, {.Gravity = GravitySmart, .Type = PNG});
  EXPECT_EQ(whole.width(), 300);

  // A focus point with crop centres the window on it, clamped to the image.
  const std::string png = Encode(Pattern(300, 100, 3).get(), ".png");
  ImageRef pattern = Pattern(300, 100, 3);
  // Pairs of focus x and the expected left column of a 100-wide window on a 300-wide picture. 250
  // gives 200; 10 gives -40, clamped to 0; -50 also gives 0; 5000 is clamped to 200; 150 gives
  // 100.
  const std::pair<std::int64_t, int> kFocus[] = {
      {250, 200}, {10, 0}, {-50, 0}, {5000, 200}, {150, 100}};
  for (const auto& [fx, left] : kFocus) {
    SCOPED_TRACE(fx);
    const Output out = Processed(png, {.Width = 100,
                                       .Height = 100,
                                       .Crop = true,
                                       .FocusX = fx,
                                       .FocusY = 50,
                                       .HasFocus = true,
                                       .Type = PNG});
    ASSERT_EQ(out.width(), 100);
    EXPECT_EQ(PixelAt(out.image.get(), 0, 0), PixelAt(pattern.get(), left, 0));
  }
  // With Crop off and gravity smart, the focus point is not used: smart crop.
  const Output smart_focus = Processed(busy, {.Width = 100,
                                              .Height = 100,
                                              .Gravity = GravitySmart,
                                              .FocusX = 0,
                                              .FocusY = 0,
                                              .HasFocus = true,
                                              .Type = PNG});
  double avg = 0;
  vips_avg(smart_focus.image.get(), &avg, nullptr);
  EXPECT_GT(avg, avg_centre + 5);
}

TEST(TransformTest, EmbedWithEveryExtend) {
  // 100 x 50 into a 100 x 100 box: 25 new rows above and below.
  ImageRef source = Pattern(100, 50, 3);
  const std::string png = Encode(source.get(), ".png");
  struct Case {
    Extend extend;
    double top_left;  // band 0 of the new pixel at (0, 0)
  };
  // The source sits at rows 25 to 74. Repeat tiles it, so output row 0 shows source row (0 - 25)
  // mod 50 = 25. Mirror reflects with the edge row repeated, so row -25 maps to 24. Background
  // uses band 0 of the colour, 10. The out-of-range value 9 is expected to give black.
  const Case kCases[] = {
      {ExtendBlack, 0},
      {ExtendWhite, 255},
      {ExtendCopy, PixelAt(source.get(), 0, 0)},
      {ExtendRepeat, PixelAt(source.get(), 0, 25)},
      {ExtendMirror, PixelAt(source.get(), 0, 24)},
      {ExtendBackground, 10},
      {static_cast<Extend>(9), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.extend));
    const Output out = Processed(png, {.Width = 100,
                                       .Height = 100,
                                       .Embed = true,
                                       .Extend = c.extend,
                                       .Background = {10, 20, 30, 0, false},
                                       .Type = PNG});
    ASSERT_EQ(out.height(), 100);
    EXPECT_EQ(out.bands(), 3);
    EXPECT_NEAR(PixelAt(out.image.get(), 0, 0), c.top_left, 1);
    // Row 25 is the first source row in every mode, so only the border varies.
    EXPECT_EQ(PixelAt(out.image.get(), 0, 25), PixelAt(source.get(), 0, 0));
  }
  // A translucent background adds an opaque alpha band where the output can
  // carry one; the new border takes the colour's alpha.
  const Options translucent{.Width = 100,
                            .Height = 100,
                            .Embed = true,
                            .Extend = ExtendBackground,
                            .Background = {200, 0, 0, 100, true}};
  Options as_png = translucent;
  as_png.Type = PNG;
  const Output with_alpha = Processed(png, as_png);
  ASSERT_EQ(with_alpha.bands(), 4);
  EXPECT_EQ(PixelAt(with_alpha.image.get(), 0, 0, 3), 100);
  // Row 50 lies inside the picture, so the added alpha there is opaque.
  EXPECT_EQ(PixelAt(with_alpha.image.get(), 0, 50, 3), 255);
  Options as_jpeg = translucent;
  as_jpeg.Type = JPEG;
  const Output without = Processed(png, as_jpeg);
  EXPECT_EQ(without.bands(), 3);
  // JPEG drops alpha, so the border is plain red; the tolerance of 12 allows for JPEG loss at (50,
  // 2), which lies in the top border.
  EXPECT_NEAR(PixelAt(without.image.get(), 50, 2), 200, 12);
}

TEST(TransformTest, Padding) {
  const std::string png = Encode(Pattern(100, 100, 3).get(), ".png");
  // The picture at (40, 10) shows that Padding is top, right, bottom, left: 100 + 20 + 40 = 160
  // wide and 100 + 10 + 30 = 140 high.
  const Output out = Processed(png, {.Padding = {10, 20, 30, 40}, .Type = PNG});
  ASSERT_EQ(out.width(), 160);
  ASSERT_EQ(out.height(), 140);
  EXPECT_EQ(out.bands(), 3);
  // With no colour given, the border is expected to be white.
  EXPECT_EQ(PixelAt(out.image.get(), 0, 0), 255);  // opaque white
  ImageRef pattern = Pattern(100, 100, 3);
  EXPECT_EQ(PixelAt(out.image.get(), 40, 10), PixelAt(pattern.get(), 0, 0));

  const Output red =
      Processed(png, {.Background = {255, 0, 0, 0, false}, .Padding = {5, 5, 5, 5}, .Type = PNG});
  EXPECT_EQ(PixelAt(red.image.get(), 0, 0, 0), 255);
  EXPECT_EQ(PixelAt(red.image.get(), 0, 0, 1), 0);

  // 16-bit: the border is scaled to the 16-bit range.
  VipsImage* cast = nullptr;
  ImageRef eight = Pattern(20, 20, 3);
  ASSERT_EQ(vips_cast_ushort(eight.get(), &cast, nullptr), 0);
  const ImageRef wide = ImageRef::Adopt(cast);
  VipsImage* tagged = nullptr;
  ASSERT_EQ(vips_copy(wide.get(), &tagged, "interpretation", VIPS_INTERPRETATION_RGB16, nullptr),
            0);
  ImageRef image = ImageRef::Adopt(tagged);
  Options o{.Background = {255, 0, 0, 0, false}, .Padding = {2, 2, 2, 2}, .Type = PNG};
  // transformImage replaces the image in place; 20 + 2 + 2 = 24 wide, with the red 255 scaled to
  // the 16-bit 65535.
  ASSERT_TRUE(transformImage(image, {}, UnknownType, o));
  EXPECT_EQ(vips_image_get_width(image.get()), 24);
  EXPECT_EQ(PixelAt(image.get(), 0, 0, 0), 65535);
  EXPECT_EQ(PixelAt(image.get(), 0, 0, 1), 0);
}

TEST(TransformTest, BackgroundValues) {
  ImageRef grey = Pattern(4, 4, 1);
  ImageRef rgba = Pattern(4, 4, 4);
  // A one-band image gets a single grey value from the colour, 0.2126 × 255 for pure red, even
  // with the flag set.
  EXPECT_EQ(background(grey.get(), {255, 0, 0, 0, false}, true), std::vector<double>{0.2126 * 255});
  EXPECT_EQ(background(rgba.get(), {1, 2, 3, 0, false}, false), (std::vector<double>{1, 2, 3}));
  // With the flag and no alpha given, 255 is appended; a given alpha of 7 is kept as it is.
  EXPECT_EQ(background(rgba.get(), {1, 2, 3, 0, false}, true), (std::vector<double>{1, 2, 3, 255}));
  EXPECT_EQ(background(rgba.get(), {1, 2, 3, 7, true}, true), (std::vector<double>{1, 2, 3, 7}));
}

TEST(TransformTest, FlatteningOnlyWithAnOpaqueColour) {
  // Left half transparent, right half opaque.
  ImageRef rgba = Pattern(40, 20, 4);
  ImageRef image = testing::Copy(rgba.get());
  double clear[] = {0, 0, 0, 0};
  // Clears the left 20 x 20 half, including its alpha, to fully transparent.
  ASSERT_EQ(vips_draw_rect(image.get(), clear, 4, 0, 0, 20, 20, "fill", TRUE, nullptr), 0);
  const std::string png = Encode(image.get(), ".png");

  // An opaque colour flattens to 3 bands, and the cleared area becomes red.
  const Output red = Processed(png, {.Background = {255, 0, 0, 0, false}, .Type = PNG});
  ASSERT_EQ(red.bands(), 3);
  EXPECT_EQ(PixelAt(red.image.get(), 5, 5, 0), 255);
  EXPECT_EQ(PixelAt(red.image.get(), 5, 5, 1), 0);
  // No colour, a translucent colour, or an alpha of 0 marked as given all keep the 4-band output.
  EXPECT_EQ(Processed(png, {.Type = PNG}).bands(), 4);  // no colour: no flattening
  EXPECT_EQ(Processed(png, {.Background = {255, 0, 0, 10, true}, .Type = PNG}).bands(),
            4);  // translucent
  EXPECT_EQ(Processed(png, {.Background = {0, 0, 0, 0, true}, .Type = PNG}).bands(),
            4);  // alpha 0 given
}

TEST(TransformTest, CmykBecomesSRGB) {
  ImageRef pixels = Pattern(32, 32, 4);
  VipsImage* cmyk = nullptr;
  ASSERT_EQ(vips_copy(pixels.get(), &cmyk, "interpretation", VIPS_INTERPRETATION_CMYK, nullptr), 0);
  const std::string jpeg = Encode(ImageRef::Adopt(cmyk).get(), ".jpg");
  auto opened = imaging::open(jpeg);
  ASSERT_TRUE(opened);
  // The loader keeps CMYK, so the conversion to 3-band sRGB seen below is done by the pipeline.
  ASSERT_EQ(vips_image_get_interpretation(opened->image.get()), VIPS_INTERPRETATION_CMYK);
  // The rotation gives the pipeline a transform to run on the CMYK image.
  const Output out = Processed(jpeg, {.Rotate = 90, .Type = PNG});
  EXPECT_EQ(out.bands(), 3);
  EXPECT_EQ(vips_image_get_interpretation(out.image.get()), VIPS_INTERPRETATION_sRGB);
}

TEST(TransformTest, BlurAndExtract) {
  const std::string png = Encode(Pattern(60, 40, 3).get(), ".png");
  double sharp = 0, blurred = 0;
  const Output plain = Processed(png, {.Type = PNG});
  vips_deviate(plain.image.get(), &sharp, nullptr);
  const Output soft = Processed(png, {.Type = PNG, .GaussianBlur = {3, 0}});
  vips_deviate(soft.image.get(), &blurred, nullptr);
  // Blurring lowers the standard deviation of the busy pattern.
  EXPECT_LT(blurred, sharp);
  // With only the second GaussianBlur value set, the output keeps the 60-pixel width.
  EXPECT_EQ(Processed(png, {.Type = PNG, .GaussianBlur = {0, 0.5}}).width(), 60);

  ImageRef pattern = Pattern(60, 40, 3);
  const Output area =
      Processed(png, {.AreaWidth = 20, .AreaHeight = 10, .Top = 5, .Left = 7, .Type = PNG});
  ASSERT_EQ(area.width(), 20);
  ASSERT_EQ(area.height(), 10);
  // Left is the x and Top the y of the area, so output (0, 0) equals pattern (7, 5).
  EXPECT_EQ(PixelAt(area.image.get(), 0, 0), PixelAt(pattern.get(), 7, 5));
  // Left and Top alone change nothing: no transform is asked for.
  EXPECT_EQ(Processed(png, {.Top = 5, .Left = 7, .Type = PNG}).width(), 60);
  // Outside the image: libvips's own error, not an engine sentinel.
  const Error outside =
      ProcessError(png, {.AreaWidth = 50, .AreaHeight = 50, .Top = 30, .Type = PNG});
  EXPECT_TRUE(outside.Is(Errc::kVips));
  // A box side rounded to 0 leaves the extract without a width.
  const std::string thin = Encode(Pattern(1, 1000, 3).get(), ".png");
  // 1 x 1000 scaled to height 100 gives a width of 1 × 100 / 1000 = 0.1, which rounds to 0.
  EXPECT_TRUE(ProcessError(thin, {.Height = 100, .AreaHeight = 50, .Type = PNG})
                  .Is(ErrExtractAreaRequired));
}

TEST(TransformTest, PixelLimit) {
  const std::string png = Encode(Pattern(100, 100, 3).get(), ".png");
  struct Case {
    const char* name;
    Options o;
    bool fails;
  };
  // The picture has 100 × 100 = 10000 pixels. Zoom 1 makes 200 × 200 = 40000 > 30000. Width 300
  // makes 300 × 300 = 90000 > 50000. One padding row makes 100 × 101 = 10100 > 10000. The 100 x
  // 200 embed box makes 20000 > 15000. Limits of 0 or below disable the check.
  const Case kCases[] = {
      {"limit 1", {.MaxPixels = 1}, true},
      {"at the limit", {.MaxPixels = 10000}, false},
      {"zoom beyond", {.Zoom = 1, .MaxPixels = 30000}, true},
      {"scaled beyond", {.Width = 300, .MaxPixels = 50000}, true},
      {"scaled within", {.Width = 50, .MaxPixels = 10000}, false},
      {"padding beyond", {.Padding = {1, 0, 0, 0}, .MaxPixels = 10000}, true},
      {"embed box beyond", {.Width = 100, .Height = 200, .Embed = true, .MaxPixels = 15000}, true},
      {"no limit", {.Zoom = 3, .MaxPixels = 0}, false},
      {"negative: no limit", {.MaxPixels = -1}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Options o = c.o;
    o.Type = PNG;
    auto result = imaging::Process(png, o);
    EXPECT_EQ(!result, c.fails);
    if (!result) {
      // Every limit failure uses the same error kind.
      EXPECT_TRUE(result.error().Is(ErrResolutionTooBig));
    }
  }
}

TEST(TransformTest, ShrinkOnLoadKeepsTheResultSize) {
  const std::string jpeg = Encode(Pattern(1000, 500, 3).get(), ".jpg");
  // Each kernel, with the default output type, must land on exactly 200 x 100 from 1000 x 500.
  for (const Kernel k : {KernelDefault, KernelNearest, KernelLanczos3}) {
    SCOPED_TRACE(static_cast<int>(k));
    const Output out = Processed(jpeg, {.Width = 200, .Kernel = k});
    EXPECT_EQ(out.width(), 200);
    EXPECT_EQ(out.height(), 100);
  }
  const std::string webp = Encode(testing::Frames(400, 200, 3, 3).get(), ".webp[lossless]");
  // With Page 3 of the animated WebP, the result is still scaled to 100 x 50.
  const Output page = Processed(webp, {.Width = 100, .Page = 3, .Type = PNG});
  EXPECT_EQ(page.width(), 100);
  EXPECT_EQ(page.height(), 50);
}

}  // namespace
}  // namespace tessarind::imaging
