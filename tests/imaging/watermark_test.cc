/*
 * Exercises the watermark code: `withDefaults` fills in settings relative to the image width,
 * `textPixelsAtLeast` gives a size estimate that lets oversized text be refused before rendering,
 * `textMask` builds a one-band coverage mask the size of the image, `watermarkText` and
 * `watermarkImage` composite onto an `ImageRef` and replace what it holds, and `watermarkOverlay`
 * loads and scales an overlay. Local helpers build flat fixture images and measure the results:
 * the bounding box of the non-zero pixels, the maximum value, and the size of text rendered
 * directly by libvips. The last test sends hostile options through `Process` and requires either
 * the original size or a libvips error, with nothing written to standard error.
 */
#include "imaging/watermark.h"

#include <gtest/gtest.h>

#include "imaging/process.h"
#include "imaging/vips_owners.h"
#include "support/fixtures.h"
#include "support/stderr_capture.h"

namespace tessarind::imaging {
namespace {

using enum ImageType;

using testing::Encode;
using testing::Pattern;
using testing::PixelAt;

// A flat image of one value in every band.
ImageRef Flat(int width, int height, int bands, double value,
              VipsInterpretation space = VIPS_INTERPRETATION_sRGB,
              VipsBandFormat format = VIPS_FORMAT_UCHAR) {
  // Starts from an all-zero image of the requested bands; the steps below set the value, the band
  // format and the interpretation tag in turn.
  VipsImage* black = nullptr;
  if (vips_black(&black, width, height, "bands", bands, nullptr)) std::abort();
  ImageRef image = ImageRef::Adopt(black);
  // Computes `vips_linear` as out = in * 1 + value, which turns every zero into `value`. The
  // operation takes non-const arrays, hence the casts on a local constant.
  const double a = 1;
  auto s = Replace(image, [&](VipsImage* in, VipsImage** out) {
    return vips_linear(in, out, const_cast<double*>(&a), &value, 1, nullptr);
  });
  // Each later step runs only while the previous `Replace` succeeded. A failure aborts, since a
  // fixture that cannot be built leaves nothing to test.
  if (s)
    s = Replace(
        image, [&](VipsImage* in, VipsImage** out) { return vips_cast(in, out, format, nullptr); });
  if (s)
    s = Replace(image, [&](VipsImage* in, VipsImage** out) {
      // Only the interpretation metadata changes here and no pixel is converted, so a one-band B_W
      // or four-band CMYK fixture keeps the bands it was made with.
      return vips_copy(in, out, "interpretation", space, nullptr);
    });
  if (!s) std::abort();
  return image;
}

// The bounding box of the non-zero pixels of a one-band mask.
struct Box {
  int left, top, width, height;
};
// Returns left, top, width and height of the region where pixels differ from the zero background
// by more than the threshold of 1.
Box NonZero(VipsImage* mask) {
  int left = 0, top = 0, width = 0, height = 0;
  // find_trim looks for what differs from the background: the background is 0.
  const DoubleArrayRef zero = doubleArray({0.0});
  if (vips_find_trim(mask, &left, &top, &width, &height, "background", zero.get(), "threshold", 1.0,
                     nullptr))
    std::abort();
  return {left, top, width, height};
}

double Max(VipsImage* image) {
  double max = 0;
  vips_max(image, &max, nullptr);
  return max;
}

// The size of a text as libvips renders it with the given settings.
std::pair<int, int> TextSize(const char* text, const char* font, int width, int dpi) {
  VipsImage* rendered = nullptr;
  // Renders the text with the same font, wrap width and dpi that the watermark settings carry,
  // giving the tests a real size to compare against.
  if (vips_text(&rendered, text, "font", font, "width", width, "dpi", dpi, nullptr)) std::abort();
  ImageRef r = ImageRef::Adopt(rendered);
  return {vips_image_get_width(r.get()), vips_image_get_height(r.get())};
}

TEST(WatermarkTest, Defaults) {
  const Watermark d = withDefaults({}, 600);
  EXPECT_EQ(d.Font, "sans 10");
  EXPECT_EQ(d.Width, 100);
  EXPECT_EQ(d.DPI, 150);
  EXPECT_EQ(d.Margin, 100);
  EXPECT_FLOAT_EQ(d.Opacity, 0.25f);
  EXPECT_EQ(d.Placement.Margin, 0);  // copied before Margin took its default

  const Watermark given = withDefaults({.Width = 50, .Margin = 150, .Opacity = 3}, 600);
  EXPECT_EQ(given.Width, 50);
  EXPECT_EQ(given.Margin, 150);
  EXPECT_EQ(given.Placement.Margin, 150);
  // An opacity above 1 is lowered to 1, while a negative opacity is kept as given.
  EXPECT_FLOAT_EQ(given.Opacity, 1);
  EXPECT_FLOAT_EQ(withDefaults({.Opacity = -0.5f}, 600).Opacity, -0.5f);
  EXPECT_EQ(withDefaults({}, 5).Width, 0);  // a tiny image: a wrap width of 0
}

// The estimate never exceeds what is rendered, so only text that would surely
// be too big is refused, and that before the renderer allocates it.
TEST(WatermarkTest, TextBeyondThePixelLimitIsRefusedUnrendered) {
  // The cases vary the style, a pixel-sized font, stray spaces and multi-byte text, and the
  // estimate must stay at or below the rendered area in every one.
  struct Case {
    const char* text;
    const char* font;
  };
  for (const auto& c : {Case{"tessarind", "sans 10"}, Case{"iii", "serif bold 40"},
                        Case{"W", "sans 30px"}, Case{"ééé", "mono  24 "}}) {
    SCOPED_TRACE(c.font);
    const Watermark w = withDefaults({.Text = c.text, .Font = c.font, .Width = 2000}, 600);
    const auto [tw, th] = TextSize(c.text, c.font, 2000, 150);
    EXPECT_LE(textPixelsAtLeast(w), double(tw) * double(th));
  }
  ImageRef image = Flat(600, 400, 3, 255);
  VipsImage* const before = image.get();
  // With a limit of 18e6 pixels, a 100000-point font is refused with `ErrResolutionTooBig`, and
  // the unchanged pointer shows that the image is left untouched on failure.
  auto s = watermarkText(image, {.Text = "huge", .Font = "sans 100000"}, 18e6);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrResolutionTooBig));
  EXPECT_EQ(image.get(), before);
  EXPECT_TRUE(watermarkText(image, {.Text = "fine", .Font = "sans 10"}, 18e6));
}

TEST(WatermarkTest, TiledTextStartsAtTheCappedMarginAndRepeats) {
  ImageRef image = Flat(600, 400, 3, 255);
  const auto [tw, th] = TextSize("tessarind", "sans 10", 100, 150);
  // A margin of 0 falls back to the default of 100 as the gap between copies, while 150 is used as
  // given.
  for (const std::int64_t margin : {0, 150}) {
    SCOPED_TRACE(margin);
    const Watermark w = withDefaults({.Text = "tessarind", .Margin = margin}, 600);
    auto mask = textMask(image.get(), w);
    ASSERT_TRUE(mask) << mask.error().message();
    ASSERT_EQ(vips_image_get_width(mask->get()), 600);
    ASSERT_EQ(vips_image_get_height(mask->get()), 400);
    const int gap = margin == 0 ? 100 : 150;
    const Box b = NonZero(mask->get());
    EXPECT_NEAR(b.left, 100, 3);  // the first text, at most 100 from the edges
    EXPECT_NEAR(b.top, 100, 3);
    // The pattern repeats every text width + gap across and text height + gap down.
    for (const auto& [x, y] : {std::pair{105, 105}, std::pair{100 + tw / 2, 100 + th / 2}}) {
      EXPECT_EQ(PixelAt(mask->get(), x, y), PixelAt(mask->get(), x + tw + gap, y));
      // The downward comparison is made only when the shifted point still lies inside the 400 rows
      // of the mask.
      if (y + th + gap < 400) {
        EXPECT_EQ(PixelAt(mask->get(), x, y), PixelAt(mask->get(), x, y + th + gap));
      }
    }
    EXPECT_NEAR(Max(mask->get()), 255 * 0.25, 1);  // full coverage times the opacity
  }
}

TEST(WatermarkTest, PlacedText) {
  ImageRef image = Flat(400, 300, 3, 255);
  // `withDefaults` gives a 400-pixel-wide image a wrap width of 66, so this is the size at which
  // the mask renders "mark".
  const auto [tw, th] = TextSize("mark", "sans 10", 66, 150);
  Watermark w{.Text = "mark", .Opacity = 1};
  // With south-east gravity and margin 10, the text's box should end at x = 390 and y = 290, so
  // the glyphs lie between those edges and one text size before them.
  w.Placement = {.Gravity = GravitySouthEast, .Set = true, .Margin = 10};
  auto mask = textMask(image.get(), withDefaults(w, 400));
  ASSERT_TRUE(mask);
  const Box b = NonZero(mask->get());
  // The text's box ends 10 pixels from the bottom-right corner; the glyphs
  // lie inside it.
  EXPECT_LE(b.left + b.width, 400 - 10);
  EXPECT_GE(b.left, 400 - 10 - tw);
  EXPECT_LE(b.top + b.height, 300 - 10);
  EXPECT_GE(b.top, 300 - 10 - th);

  Watermark absolute{.Text = "mark", .Opacity = 1};
  absolute.Placement = {.Left = 30, .Top = 40, .Absolute = true};
  auto at = textMask(image.get(), withDefaults(absolute, 400));
  ASSERT_TRUE(at);
  const Box a = NonZero(at->get());
  EXPECT_NEAR(a.left, 30, 3);
  // The vertical tolerance is wider than the horizontal one, because the first inked row can sit
  // below the top of the text's box.
  EXPECT_NEAR(a.top, 40, 6);

  // Placement margin 0 and Margin 0: no margin at all at the north-west.
  Watermark corner{.Text = "mark", .Opacity = 1};
  corner.Placement = {.Gravity = GravityNorthWest, .Set = true};
  auto c = textMask(image.get(), withDefaults(corner, 400));
  ASSERT_TRUE(c);
  EXPECT_LE(NonZero(c->get()).left, 3);
}

TEST(WatermarkTest, TextColourAndOpacityReachThePixels) {
  ImageRef white = Flat(300, 200, 3, 255);
  struct Case {
    const char* name;
    Watermark w;
    double min_r, max_g;  // darkest red and brightest green at the text's core
  };
  Watermark black{
      .Text = "XXXXXXXX", .Font = "sans bold 30", .Width = 280, .Opacity = 1, .NoReplicate = true};
  Watermark red = black;
  // The text colour comes from `Background`, here red (255, 0, 0).
  red.Background = {255, 0, 0, 0, false};
  Watermark faint = black;
  faint.Opacity = 0.25f;
  // The three refs start from the same white image. Each `watermarkText` call leaves its ref
  // holding a new result, so `white` stays white for the next case.
  ImageRef out_black = ImageRef::Share(white.get());
  ImageRef out_red = ImageRef::Share(white.get());
  ImageRef out_faint = ImageRef::Share(white.get());
  ASSERT_TRUE(watermarkText(out_black, black));
  ASSERT_TRUE(watermarkText(out_red, red));
  ASSERT_TRUE(watermarkText(out_faint, faint));
  double min_black = 0, min_faint = 0;
  vips_min(out_black.get(), &min_black, nullptr);
  vips_min(out_faint.get(), &min_faint, nullptr);
  EXPECT_LT(min_black, 10);               // black text at full opacity
  // At opacity 0.25 the darkest pixel moves a quarter of the way to black: 255 - 0.25 * 255 =
  // 191.25.
  EXPECT_NEAR(min_faint, 255 * 0.75, 3);  // a quarter of the way to black
  // Red text: somewhere red stays full while green drops to nothing.
  VipsImage* green = nullptr;
  ASSERT_EQ(vips_extract_band(out_red.get(), &green, 1, nullptr), 0);
  ImageRef g = ImageRef::Adopt(green);
  double min_green = 0;
  vips_min(g.get(), &min_green, nullptr);
  EXPECT_LT(min_green, 10);
  double min_all_red = 0;
  VipsImage* red_band = nullptr;
  ASSERT_EQ(vips_extract_band(out_red.get(), &red_band, 0, nullptr), 0);
  ImageRef rb = ImageRef::Adopt(red_band);
  vips_min(rb.get(), &min_all_red, nullptr);
  // The red band stays above 250 everywhere, over the white background and under the red text
  // alike.
  EXPECT_GT(min_all_red, 250);
  // The size of the image never changes, even for a single tile larger than it.
  ImageRef tiny = Flat(20, 10, 3, 255);
  // The image is 20 by 10 while the text tile is far larger, yet the output must keep the base
  // image's dimensions.
  ASSERT_TRUE(watermarkText(tiny, black));
  EXPECT_EQ(vips_image_get_width(tiny.get()), 20);
  EXPECT_EQ(vips_image_get_height(tiny.get()), 10);
}

TEST(WatermarkTest, BaseImagesKeepTheirBandsAndFormat) {
  struct Case {
    const char* name;
    ImageRef image;
    int bands;
    VipsBandFormat format;
  };
  // RGB and RGBA bases keep their bands, grey and CMYK bases come out as three-band sRGB, and the
  // 16-bit base keeps its unsigned short format.
  Case cases[] = {
      {"rgb", Flat(120, 80, 3, 200), 3, VIPS_FORMAT_UCHAR},
      {"rgba", Flat(120, 80, 4, 200), 4, VIPS_FORMAT_UCHAR},
      {"grey becomes srgb", Flat(120, 80, 1, 200, VIPS_INTERPRETATION_B_W), 3, VIPS_FORMAT_UCHAR},
      {"cmyk becomes srgb", Flat(120, 80, 4, 30, VIPS_INTERPRETATION_CMYK), 3, VIPS_FORMAT_UCHAR},
      {"16-bit", Flat(120, 80, 3, 50000, VIPS_INTERPRETATION_RGB16, VIPS_FORMAT_USHORT), 3,
       VIPS_FORMAT_USHORT},
  };
  const std::string overlay = Encode(Pattern(30, 20, 3).get(), ".png");
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageRef text = ImageRef::Share(c.image.get());
    ASSERT_TRUE(watermarkText(text, {.Text = "abc", .Opacity = 1}));
    EXPECT_EQ(vips_image_get_bands(text.get()), c.bands);
    EXPECT_EQ(vips_image_get_format(text.get()), c.format);
    // Forces the whole pipeline to run, so an error that only shows when pixels are computed still
    // fails the test.
    EXPECT_TRUE(testing::ComputePixels(text.get()));

    ImageRef picture = ImageRef::Share(c.image.get());
    ASSERT_TRUE(watermarkImage(picture, {.Buf = overlay, .Left = 10, .Top = 10}));
    EXPECT_EQ(vips_image_get_bands(picture.get()), c.bands);
    EXPECT_EQ(vips_image_get_format(picture.get()), c.format);
    EXPECT_EQ(vips_image_get_width(picture.get()), 120);
    EXPECT_TRUE(testing::ComputePixels(picture.get()));
  }
}

TEST(WatermarkTest, ImageOverlayPlacedTiledScaledAndTranslucent) {
  // A zero image is filled in place with red over its whole 40 by 20 area. Band 1, the green band,
  // then reads 0 under the overlay and 255 on the white base.
  ImageRef red_pixels = Flat(40, 20, 3, 0);
  const double red[] = {255, 0, 0};
  ASSERT_EQ(vips_draw_rect(red_pixels.get(), const_cast<double*>(red), 3, 0, 0, 40, 20, "fill",
                           TRUE, nullptr),
            0);
  const std::string overlay = Encode(red_pixels.get(), ".png");
  ImageRef white = Flat(200, 100, 3, 255);

  // Placed at (Left, Top) and cut at the edge.
  ImageRef at = ImageRef::Share(white.get());
  ASSERT_TRUE(watermarkImage(at, {.Buf = overlay, .Left = 180, .Top = 90}));
  EXPECT_EQ(vips_image_get_width(at.get()), 200);
  // The overlay placed at (180, 90) covers x 180..199 and y 90..99 after the cut, so (185, 95) is
  // red and (175, 95) is still white.
  EXPECT_EQ(PixelAt(at.get(), 185, 95, 1), 0);    // red
  EXPECT_EQ(PixelAt(at.get(), 175, 95, 1), 255);  // white
  // Reaching past the left and top edges, it is cut there: its bottom-right
  // 10 x 5 pixels remain.
  ImageRef before = ImageRef::Share(white.get());
  // At (-30, -15) the overlay spans x -30..9 and y -15..4. Points (10, 4) and (9, 5) lie just past
  // the part that remains.
  ASSERT_TRUE(watermarkImage(before, {.Buf = overlay, .Left = -30, .Top = -15}));
  EXPECT_EQ(vips_image_get_width(before.get()), 200);
  for (const auto& [x, y, is_red] : {std::tuple{0, 0, true}, std::tuple{9, 4, true},
                                     std::tuple{10, 4, false}, std::tuple{9, 5, false}}) {
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    EXPECT_EQ(PixelAt(before.get(), x, y, 1), is_red ? 0 : 255);
  }

  // Placed by gravity.
  WatermarkImage placed{.Buf = overlay};
  placed.Placement = {.Gravity = GravitySouthEast, .Set = true, .Margin = 5};
  ImageRef se = ImageRef::Share(white.get());
  ASSERT_TRUE(watermarkImage(se, placed));
  // With margin 5 the overlay covers x 155..194 and y 75..94, so (194, 94) is its last pixel and
  // (196, 96) lies in the margin.
  EXPECT_EQ(PixelAt(se.get(), 194, 94, 1), 0);
  EXPECT_EQ(PixelAt(se.get(), 196, 96, 1), 255);

  // Tiled with a margin of 20: copies every 60 across and 40 down.
  ImageRef tiled = ImageRef::Share(white.get());
  // The period is 40 + 20 = 60 across and 20 + 20 = 40 down. (45, 5) and (5, 25) fall in the gaps,
  // while (125, 45) is 5 pixels into the copy at column 3, row 2.
  ASSERT_TRUE(watermarkImage(tiled, {.Buf = overlay, .Replicate = true, .Margin = 20}));
  for (const auto& [x, y, is_red] :
       {std::tuple{5, 5, true}, std::tuple{45, 5, false}, std::tuple{65, 5, true},
        std::tuple{5, 25, false}, std::tuple{125, 45, true}}) {
    SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
    EXPECT_EQ(PixelAt(tiled.get(), x, y, 1), is_red ? 0 : 255);
  }

  // Scaled to a quarter of a 1000-pixel-wide image, its aspect ratio kept.
  auto scaled = watermarkOverlay(1000, {.Buf = overlay, .Scale = 0.25});
  ASSERT_TRUE(scaled);
  EXPECT_EQ(vips_image_get_width(scaled->get()), 250);
  EXPECT_EQ(vips_image_get_height(scaled->get()), 125);
  EXPECT_EQ(vips_image_get_bands(scaled->get()), 4);
  // An overlay above the pixel limit is refused from its header; at the
  // limit it is taken.
  EXPECT_TRUE(watermarkOverlay(1000, {.Buf = overlay}, 800));
  const auto big = watermarkOverlay(1000, {.Buf = overlay}, 799);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().Is(ErrResolutionTooBig));
  // A scale of 1e-9 would give a width far below one pixel, but the result is still 1 pixel wide.
  auto speck = watermarkOverlay(1000, {.Buf = overlay, .Scale = 1e-9});
  ASSERT_TRUE(speck);
  EXPECT_EQ(vips_image_get_width(speck->get()), 1);

  // Half opacity: half way from white to red.
  ImageRef half = ImageRef::Share(white.get());
  ASSERT_TRUE(watermarkImage(half, {.Buf = overlay, .Opacity = 0.5f}));
  // At half opacity the green band goes from 255 towards 0, landing near 127.5, hence the
  // tolerance of 2 around 128.
  EXPECT_NEAR(PixelAt(half.get(), 5, 5, 1), 128, 2);
}

TEST(WatermarkTest, HostileInput) {
  ImageRef image = Flat(120, 80, 3, 128);
  auto empty = ImageRef::Share(image.get());
  // An empty buffer and bytes that are no known image format each fail with their own error.
  auto e = watermarkImage(empty, {.Buf = ""});
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(ErrEmptyBuffer));
  auto garbage = ImageRef::Share(image.get());
  auto g = watermarkImage(garbage, {.Buf = "not an image at all"});
  ASSERT_FALSE(g);
  EXPECT_TRUE(g.error().Is(ErrUnsupportedFormat));

  const std::string big = Encode(Pattern(2000, 1500, 3).get(), ".jpg");
  // The text joins a lead byte with no continuation, control bytes, a terminal escape sequence,
  // markup and the bytes FF FE.
  const std::string invalid_utf8 =
      std::string("caf\xC3", 4) + "\x01\x02\x1b[31m<b>&amp;</b> \xFF\xFE";
  const std::string long_text(100000, 'w');
  struct Case {
    const char* name;
    Options o;
  };
  // Each case must either produce a PNG the size of the 120 by 80 input or fail with a libvips
  // error, never with any other kind of error.
  const Case kCases[] = {
      {"overlay far larger than the image", {.WatermarkImage = {.Buf = big}}},
      {"margin 0 tiles", {.WatermarkImage = {.Buf = big, .Scale = 0.1, .Replicate = true}}},
      {"margin 10000 tiles",
       {.WatermarkImage = {.Buf = big, .Scale = 0.1, .Replicate = true, .Margin = 10000}}},
      {"negative margin",
       {.WatermarkImage = {.Buf = big, .Scale = 0.1, .Replicate = true, .Margin = -40}}},
      {"opacity above 1", {.WatermarkImage = {.Buf = big, .Opacity = 7}}},
      {"opacity below 0", {.WatermarkImage = {.Buf = big, .Opacity = -3}}},
      {"control characters and invalid UTF-8", {.Watermark = {.Text = invalid_utf8}}},
      {"markup characters", {.Watermark = {.Text = "<span foreground='red'>&</span> < >"}}},
      {"a font that does not exist", {.Watermark = {.Text = "abc", .Font = "NoSuchFontFamily 12"}}},
      {"text opacity below 0", {.Watermark = {.Text = "abc", .Opacity = -2}}},
      {"text margin 10000", {.Watermark = {.Text = "abc", .Margin = 10000}}},
      {"100,000 characters", {.Watermark = {.Text = long_text}}},
  };
  const std::string png = Encode(image.get(), ".png");
  testing::StderrCapture capture;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Options o = c.o;
    // PNG output is forced for every case, so the result's size can be read back from it.
    o.Type = PNG;
    auto result = imaging::Process(png, o);
    if (result) {
      EXPECT_EQ(result->Size, (Size{120, 80}));
    } else {
      EXPECT_TRUE(result.error().Is(Errc::kVips)) << result.error().message();
    }
  }
  EXPECT_EQ(capture.Finish(), "");
}

}  // namespace
}  // namespace tessarind::imaging
