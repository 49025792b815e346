/*
 * Tests how ImagingOptions turns a parsed ImageOptions record into imaging::Options, and tests the
 * aspect-ratio helpers it relies on. Some fields are copied as they are. Others are derived: the
 * type is parsed from text, the background gets an alpha flag, focus and blur come from pairs of
 * fields, and a missing side can come from the aspect ratio. Fields such as AreaWidth and Text are
 * not carried over. Each test builds an ImageOptions, converts it and checks the resulting fields.
 */
#include "operations/options.h"

#include <gtest/gtest.h>

namespace tessarind::operations {
namespace {

using enum imaging::ImageType;

// A default record converts to zero sizes, UnknownType, no background alpha and no focus, and
// Extend is still copied. The filled record then shows that " JPEG " parses to JPEG despite the
// spaces around it.
TEST(OptionsTest, CopiesTheFieldsAndDerivesTheRest) {
  ImageOptions o;
  o.Extend = imaging::ExtendCopy;
  imaging::Options e = ImagingOptions(o);
  EXPECT_EQ(e.Extend, imaging::ExtendCopy);
  EXPECT_EQ(e.Width, 0);
  EXPECT_EQ(e.Type, UnknownType);
  EXPECT_FALSE(e.Background.HasAlpha);
  EXPECT_FALSE(e.HasFocus);

  o.Width = 300;
  o.Height = 200;
  o.Flip = true;
  o.NoRotation = true;
  o.Colorspace = imaging::InterpretationBW;
  o.Type = " JPEG ";
  o.Quality = 80;
  o.Padding = {1, 2, 3, 4};
  o.MaxPixels = 18e6;
  o.Kernel = imaging::KernelLanczos2;
  o.AreaWidth = 10;  // not carried over
  o.Text = "ignored";
  e = ImagingOptions(o);
  EXPECT_EQ(e.Width, 300);
  EXPECT_EQ(e.Height, 200);
  EXPECT_TRUE(e.Flip);
  EXPECT_TRUE(e.NoAutoRotate);
  EXPECT_EQ(e.Interpretation, imaging::InterpretationBW);
  EXPECT_EQ(e.Type, JPEG);
  EXPECT_EQ(e.Quality, 80);
  EXPECT_EQ(e.Padding, (std::array<std::int64_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(e.MaxPixels, 18e6);
  EXPECT_EQ(e.Kernel, imaging::KernelLanczos2);
  EXPECT_EQ(e.AreaWidth, 0);
  EXPECT_TRUE(e.Watermark.Text.empty());

  // Pins the converted type to whatever imaging::ParseType gives for the same text, including
  // "auto" and the empty text, so the two parsers cannot drift apart.
  for (const char* type : {"jpg", "auto", "", "svg"}) {
    o.Type = type;
    EXPECT_EQ(ImagingOptions(o).Type, imaging::ParseType(type)) << type;
  }
}

// Three background components get A = 255 and HasAlpha, four take the fourth as alpha, and two
// leave HasAlpha false.
TEST(OptionsTest, BackgroundFocusAndBlur) {
  ImageOptions o;
  o.Background = {10, 20, 30};
  auto e = ImagingOptions(o);
  EXPECT_EQ(e.Background.R, 10);
  EXPECT_EQ(e.Background.A, 255);
  EXPECT_TRUE(e.Background.HasAlpha);
  o.Background = {10, 20, 30, 40};
  EXPECT_EQ(ImagingOptions(o).Background.A, 40);
  o.Background = {10, 20};
  EXPECT_FALSE(ImagingOptions(o).Background.HasAlpha);

  // Focus needs both FocusX and FocusY flagged as defined; with only X flagged, HasFocus stays
  // false and FocusX is not copied.
  o.FocusX = 5;
  o.IsDefinedField.FocusX = true;
  e = ImagingOptions(o);
  EXPECT_FALSE(e.HasFocus);
  EXPECT_EQ(e.FocusX, 0);
  o.FocusY = 7;
  o.IsDefinedField.FocusY = true;
  e = ImagingOptions(o);
  EXPECT_TRUE(e.HasFocus);
  EXPECT_EQ(e.FocusY, 7);

  // MinAmpl is copied on its own while Sigma stays 0, so a blur is only described, not enabled.
  o.MinAmpl = 0.2;
  e = ImagingOptions(o);
  EXPECT_EQ(e.GaussianBlur.Sigma, 0);
  EXPECT_EQ(e.GaussianBlur.MinAmpl, 0.2);
  o.MinAmpl = 0;
  o.Sigma = -1;  // not above 0: no blur
  EXPECT_EQ(ImagingOptions(o).GaussianBlur.Sigma, 0);
}

// When exactly one side is 0, it is derived from the ratio and rounded. For example, 300 wide at
// 16:9 gives 300*9/16 = 168.75, which becomes 169, and 100 at 3:2 gives 66.67, which becomes 67.
// Sizes stay as given when both sides are set, when both are zero or when the ratio does not
// parse. Outer spaces are accepted but spaces around the colon are not, a third part such as ":4"
// is ignored, and -100 at 2:1 yields -50.
TEST(OptionsTest, AspectRatio) {
  struct Case {
    std::int64_t width, height;
    const char* ratio;
    std::int64_t want_width, want_height;
  };
  const Case kCases[] = {
      {1600, 0, "16:9", 1600, 900},   {0, 900, "16:9", 1600, 900},
      {300, 0, "16:9", 300, 169},     {100, 0, "3:2", 100, 67},
      {300, 200, "16:9", 300, 200},   {0, 0, "16:9", 0, 0},
      {300, 0, "16/9", 300, 0},       {300, 0, "0:9", 300, 0},
      {300, 0, "-16:9", 300, 0},      {300, 0, "16 : 9", 300, 0},
      {1600, 0, " 16:9 ", 1600, 900}, {1600, 0, "16:9:4", 1600, 900},
      {-100, 0, "2:1", -100, -50},    {300, 0, "", 300, 0},
      {300, 0, "+16:+9", 300, 169},   {300, 0, "99999999999999999999:1", 300, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.width) + " " + std::to_string(c.height) + " " + c.ratio);
    ImageOptions o;
    o.Width = c.width;
    o.Height = c.height;
    o.AspectRatio = c.ratio;
    const auto e = ImagingOptions(o);
    EXPECT_EQ(e.Width, c.want_width);
    EXPECT_EQ(e.Height, c.want_height);
  }
  // parseAspectRatio needs a colon, yet parts that do not read as numbers become 0 instead of
  // failing. "+-3:2" gives {0, 2}.
  EXPECT_EQ(parseAspectRatio("16"), std::nullopt);
  EXPECT_EQ(parseAspectRatio("a:b"), (AspectRatio{0, 0}));
  EXPECT_EQ(parseAspectRatio("+-3:2"), (AspectRatio{0, 2}));
  // The three calls show a transform for one zero side with a non-empty ratio, and none when both
  // sides are set or the ratio is empty.
  EXPECT_TRUE(shouldTransformByAspectRatio(0, 5, "x"));
  EXPECT_FALSE(shouldTransformByAspectRatio(5, 5, "x"));
  EXPECT_FALSE(shouldTransformByAspectRatio(5, 0, ""));
  // A huge side saturates instead of overflowing.
  EXPECT_EQ(transformByAspectRatio(INT64_MAX, 0, AspectRatio{1, 4}).second, INT64_MAX);
}

}  // namespace
}  // namespace tessarind::operations
