/*
 * Pins down the pure size arithmetic that turns an image's size and a request into a target box, a
 * scaled size and resize factor, crop offsets and overlay positions, along with the rounding and
 * angle helpers it rests on. Table rows give exact expected values. The ExtremeInputs tests sweep
 * every combination of extreme 64-bit sizes and flags and check only invariants, with UBSan
 * aborting on any overflow or bad conversion. Request and OptionsOf let a row name just the
 * options calculateGeometry reads.
 */
#include "imaging/geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <tuple>
#include <utility>

namespace tessarind::imaging {
namespace {

// kMax and kMin are where results that would overflow are expected to saturate.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sizes and option values a client can send that ordinary arithmetic mishandles.
constexpr std::int64_t kExtremes[] = {kMin, -1, 0, 1, 1000, std::int64_t{1} << 31, kMax};

// clang-format off
constexpr Gravity kGravities[] = {
    GravityCentre,    GravityNorth,     GravityEast,      GravitySouth,
    GravityWest,      GravitySmart,     GravityNorthEast, GravitySouthEast,
    GravitySouthWest, GravityNorthWest, static_cast<Gravity>(42)};
// clang-format on

// The options calculateGeometry reads, as a table row can spell them.
struct Request {
  // Designated initialisers let a row set any subset of these; unset fields stay 0 or false, which
  // counts as not given.
  std::int64_t Width = 0, Height = 0, AreaWidth = 0, AreaHeight = 0, Top = 0, Left = 0;
  std::int64_t Rotate = 0;
  bool Crop = false, Embed = false, Enlarge = false, Force = false;
};

Options OptionsOf(const Request& r) {
  Options o;
  o.Width = r.Width;
  o.Height = r.Height;
  o.AreaWidth = r.AreaWidth;
  o.AreaHeight = r.AreaHeight;
  o.Top = r.Top;
  o.Left = r.Left;
  o.Rotate = r.Rotate;
  o.Crop = r.Crop;
  o.Embed = r.Embed;
  o.Enlarge = r.Enlarge;
  o.Force = r.Force;
  return o;
}

// Comparing field by field makes a failure name the field; Factor uses DOUBLE_EQ, within 4 ULPs,
// because it comes from a division.
void ExpectGeometry(const Geometry& got, const Geometry& want) {
  EXPECT_EQ(got.Width, want.Width);
  EXPECT_EQ(got.Height, want.Height);
  EXPECT_EQ(got.ScaledWidth, want.ScaledWidth);
  EXPECT_EQ(got.ScaledHeight, want.ScaledHeight);
  EXPECT_EQ(got.Resize, want.Resize);
  EXPECT_DOUBLE_EQ(got.Factor, want.Factor);
  EXPECT_EQ(got.Transform, want.Transform);
  EXPECT_EQ(got.Crop, want.Crop);
  EXPECT_EQ(got.Embed, want.Embed);
}

TEST(GeometryTest, Box) {
  // Crop covers the box, so the factor is the smaller ratio: 1000 / 100 = 10 and 500 / 100 = 5
  // give 5. Without crop the image fits inside, and the larger ratio, 10, wins.
  struct Case {
    std::int64_t w, h, width, height;
    bool crop;
    Box want;
  };
  // clang-format off
  const Case kCases[] = {
    // Both sides: cover with crop, fit without.
    {1000, 500, 100, 100, true,  {100, 100, 5}},
    {1000, 500, 100, 100, false, {100, 100, 10}},
    // One side: with crop the other side stays the image's and nothing scales.
    {1000, 500, 100, 0,   true,  {100, 500, 1}},
    {1000, 500, 100, 0,   false, {100, 50, 10}},
    {1000, 500, 0,   100, true,  {1000, 100, 1}},
    {1000, 500, 0,   100, false, {200, 100, 5}},
    {1000, 333, 0,   100, false, {300, 100, 3.33}},  // 1000 / 3.33 = 300.3
    {1000, 333, 200, 0,   false, {200, 67, 5}},      // 333 / 5 = 66.6
    // Neither, or only values of 0 and below, which count as not given.
    {1000, 500, 0,    0,   true,  {1000, 500, 1}},
    {1000, 500, 0,    0,   false, {1000, 500, 1}},
    {1000, 500, -100, -5,  false, {1000, 500, 1}},
    {1000, 500, -100, 100, false, {200, 100, 5}},
    {0,    0,   0,    0,   false, {0, 0, 1}},
    // The derived side rounds to 0; the box is not corrected.
    {1000, 1, 100, 0,   false, {100, 0, 10}},
    {1, 1000, 0,   100, false, {0, 100, 10}},
  };
  // clang-format on
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " to " << c.width << "x" << c.height
                                    << (c.crop ? " crop" : ""));
    Options o;
    o.Width = c.width;
    o.Height = c.height;
    o.Crop = c.crop;
    // The factor divides the image: 1000 x 333 at height 100 has factor 3.33 and a width of 1000 /
    // 3.33 rounded, 300.
    const Box got = box(c.w, c.h, o);
    EXPECT_EQ(got.Width, c.want.Width);
    EXPECT_EQ(got.Height, c.want.Height);
    // The factor is checked to 0.001 because rows such as 333 / 100 are written rounded.
    EXPECT_NEAR(got.Factor, c.want.Factor, 0.001);
  }
}

TEST(GeometryTest, CalculateGeometry) {
  // Without Crop, Embed or a Rotate value, a request is forced to the exact box. Embed fits
  // inside, e.g. 1000 x 335 at factor 10 gives 33.5, rounded to 34. Crop covers and then cuts, and
  // Force overrides both.
  struct Case {
    std::string_view name;
    std::int64_t w, h;
    Request r;
    // Width, Height, ScaledWidth, ScaledHeight, Resize, Factor, Transform, Crop, Embed.
    Geometry want;
  };
  // Sizes beyond 32 bits pass through: width 2^31 on a 2:1 image gives height 2^30 and factor 1000
  // / 2^31.
  constexpr std::int64_t k31 = std::int64_t{1} << 31;
  // clang-format off
  const Case kCases[] = {
    {"width only: implicit force", 1000, 500, {.Width = 100},
     {100, 50, 100, 50, true, 10, true, false, false}},
    {"both sides: implicit force stretches", 1000, 500, {.Width = 100, .Height = 100},
     {100, 100, 100, 100, true, 5, true, false, false}},
    {"embed fits inside", 1000, 500, {.Width = 100, .Height = 100, .Embed = true},
     {100, 100, 100, 50, true, 10, true, false, true}},
    {"crop covers", 1000, 500, {.Width = 100, .Height = 100, .Crop = true},
     {100, 100, 200, 100, true, 5, true, true, false}},
    {"rotate 360 turns force off", 1000, 500, {.Width = 100, .Height = 100, .Rotate = 360},
     {100, 100, 100, 50, true, 10, true, false, false}},
    {"height only with rotate 90 fits", 1000, 500, {.Height = 100, .Rotate = 90},
     {200, 100, 200, 100, true, 5, true, false, false}},
    {"width only with crop cuts one side", 1000, 500, {.Width = 100, .Crop = true},
     {100, 500, 1000, 500, false, 1, true, true, false}},
    {"fit rounds half up", 1000, 335, {.Width = 100, .Height = 100, .Embed = true},
     {100, 100, 100, 34, true, 10, true, false, true}},
    // No enlargement only when the box is larger both ways.
    {"box larger both ways falls back", 100, 50, {.Width = 200, .Height = 200, .Embed = true},
     {100, 50, 100, 50, false, 1, false, false, true}},
    {"enlarge allows it", 100, 50,
     {.Width = 200, .Height = 200, .Embed = true, .Enlarge = true},
     {200, 200, 200, 100, true, 0.5, true, false, true}},
    {"box larger one way stays", 100, 50, {.Width = 200, .Height = 40, .Embed = true},
     {200, 40, 80, 40, true, 1.25, true, false, true}},
    {"implicit force enlarges", 100, 50, {.Width = 200},
     {200, 100, 200, 100, true, 0.5, true, false, false}},
    {"force ignores crop and embed", 1000, 500,
     {.Width = 100, .Height = 100, .Crop = true, .Embed = true, .Force = true},
     {100, 100, 100, 100, true, 5, true, false, false}},
    {"box side rounded to 0", 1000, 1, {.Width = 100},
     {100, 0, 100, 1, true, 10, true, false, false}},
    {"nothing asked", 1000, 500, {},
     {1000, 500, 1000, 500, false, 1, false, false, false}},
    {"negative sizes count as not given", 1000, 500, {.Width = -100, .Height = -1},
     {1000, 500, 1000, 500, false, 1, false, false, false}},
    {"force alone", 1000, 500, {.Force = true},
     {1000, 500, 1000, 500, false, 1, true, false, false}},
    {"area width alone", 1000, 500, {.AreaWidth = 10},
     {1000, 500, 1000, 500, false, 1, true, false, false}},
    {"area height alone", 1000, 500, {.AreaHeight = 10},
     {1000, 500, 1000, 500, false, 1, true, false, false}},
    {"top and left alone", 1000, 500, {.Top = 10, .Left = 10},
     {1000, 500, 1000, 500, false, 1, false, false, false}},
    {"beyond 32 bits", 1000, 500, {.Width = k31},
     {k31, k31 / 2, k31, k31 / 2, true, 1000.0 / k31, true, false, false}},
  };
  // clang-format on
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectGeometry(calculateGeometry(c.w, c.h, OptionsOf(c.r)), c.want);
  }
}

// Hostile sizes and flags: UBSan aborts on any overflow or bad conversion; the scaled size
// stays usable.
TEST(GeometryTest, ExtremeInputs) {
  // 7^4 size combinations times 32 flag sets make 76,832 calls. Each must give a scaled size of at
  // least 1 x 1 and a factor that is not NaN, and a resize must come with a transform.
  for (const std::int64_t w : kExtremes)
    for (const std::int64_t h : kExtremes)
      for (const std::int64_t width : kExtremes)
        for (const std::int64_t height : kExtremes)
          for (int flags = 0; flags < 32; ++flags) {
            Options o;
            o.Width = width;
            o.Height = height;
            o.Crop = flags & 1;
            o.Embed = flags & 2;
            o.Enlarge = flags & 4;
            o.Force = flags & 8;
            // Bit 16 sends Rotate kMin, so normalising the angle must not overflow.
            o.Rotate = (flags & 16) ? kMin : 0;
            const Geometry g = calculateGeometry(w, h, o);
            if (g.ScaledWidth >= 1 && g.ScaledHeight >= 1 && !std::isnan(g.Factor) &&
                (g.Transform || !g.Resize))
              continue;
            ADD_FAILURE() << w << "x" << h << " to " << width << "x" << height << " flags " << flags
                          << ": scaled " << g.ScaledWidth << "x" << g.ScaledHeight << " factor "
                          << g.Factor << " transform " << g.Transform << " resize " << g.Resize;
          }

  // For an empty image with Force, the scaled size is raised to 1 x 1 and the factor falls back to
  // 1, matching the sweep's invariant.
  struct Case {
    std::string_view name;
    std::int64_t w, h;
    Request r;
    Geometry want;
  };
  // clang-format off
  const Case kCases[] = {
    // 0 / 0 has no ratio: the factor falls back to 1.
    {"empty image, force", 0, 0, {.Force = true},
     {0, 0, 1, 1, true, 1, true, false, false}},
    // kMax / 1 rounds to 2^63 as a double, which saturates back to kMax.
    {"tallest image", 1, kMax, {.Width = 1},
     {1, kMax, 1, kMax, false, 1, true, false, false}},
    // A zero-width image fitted: w / 0 gives NaN (scaled 1), h / 0 infinity (saturated).
    {"zero width, crop", 0, 500, {.Width = 100, .Height = 100, .Crop = true},
     {100, 100, 1, kMax, true, 0, true, true, false}},
  };
  // clang-format on
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ExpectGeometry(calculateGeometry(c.w, c.h, OptionsOf(c.r)), c.want);
  }
}

TEST(CropTest, CalculateCrop) {
  // A 5 x 5 window in a 10 x 9 image: dx = 5 puts 3 columns left, dy = 4 puts 2 rows above.
  // clang-format off
  const std::tuple<Gravity, std::int64_t, std::int64_t> kCases[] = {
      {GravityCentre, 3, 2},    {GravityNorth, 3, 0},     {GravityEast, 5, 2},
      {GravitySouth, 3, 4},     {GravityWest, 0, 2},      {GravitySmart, 3, 2},
      {GravityNorthEast, 5, 0}, {GravitySouthEast, 5, 4}, {GravitySouthWest, 0, 4},
      {GravityNorthWest, 0, 0}, {static_cast<Gravity>(42), 3, 2},
      {static_cast<Gravity>(-1), 3, 2},
  };
  // clang-format on
  for (const auto& [g, x, y] : kCases) {
    SCOPED_TRACE(static_cast<int>(g));
    // Smart and unnamed gravity values (42, −1) land on the centre offsets.
    EXPECT_EQ(calculateCrop(10, 9, 5, 5, g), std::make_pair(x, y));
  }

  // A window larger than the image, by an even or odd amount, or on one axis only.
  for (const Gravity g : kGravities) {
    SCOPED_TRACE(static_cast<int>(g));
    // A window larger than the image never gives a negative offset: 13 − 10 = 3 and 11 − 10 = 1
    // both clamp to 0, for every gravity.
    EXPECT_EQ(calculateCrop(10, 9, 13, 12, g), std::make_pair(std::int64_t{0}, std::int64_t{0}));
    EXPECT_EQ(calculateCrop(10, 9, 11, 10, g), std::make_pair(std::int64_t{0}, std::int64_t{0}));
    // Only the oversized axis is clamped, so only y is checked; x still follows the gravity.
    EXPECT_EQ(calculateCrop(10, 9, 10, 20, g).second, 0);
  }
}

TEST(CropTest, CropAround) {
  // cropAround centres the window on the focus, rounds half away from zero, then clamps. A focus
  // of 30 gives 30 − 50 = −20, raised to 0; a focus of 290 gives 240, lowered to 300 − 100 = 200.
  struct Case {
    std::int64_t w, h, cw, ch;
    double fx, fy;
    std::int64_t x, y;
  };
  // clang-format off
  const Case kCases[] = {
    {400, 300, 100, 100, 200,   150,  150, 100},  // centred
    {400, 300, 100, 100, 30,    290,  0,   200},  // clamped at the left and the bottom
    {400, 300, 100, 100, 399,   1,    300, 0},    // clamped at the right and the top
    {400, 300, 100, 100, 100.5, 99.5, 51,  50},   // 50.5 and 49.5 round away from zero
    {400, 300, 400, 300, 10,    290,  0,   0},    // the window is the image
    {50,  40,  100, 100, 25,    20,   -50, -60},  // lower bound first: larger windows end at w - cw
    {400, 300, 100, 100, kNaN,  kNaN, 0,   0},
    {400, 300, 100, 100, kInf,  -kInf, 300, 0},
    {400, 300, 100, 100, 1e300, -1e300, 300, 0},
  };
  // clang-format on
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.cw << "x" << c.ch << " in " << c.w << "x" << c.h << " at "
                                    << c.fx << "," << c.fy);
    EXPECT_EQ(cropAround(c.w, c.h, c.cw, c.ch, c.fx, c.fy), std::make_pair(c.x, c.y));
  }
}

// Sizes anywhere in the 64-bit range must neither overflow nor leave the image when the
// window fits.
TEST(CropTest, ExtremeInputs) {
  // The focus values include NaN, the infinities, ±1e300 and 2^63, none of which fits an int64
  // offset.
  constexpr double kFocus[] = {kNaN, kInf, -kInf, -1e300, 1e300, 0, 0.5, 0x1p63};
  for (const std::int64_t w : kExtremes)
    for (const std::int64_t cw : kExtremes) {
      SCOPED_TRACE(testing::Message() << cw << " in " << w);
      // A negative window, or one wider than the image, has no offset inside the image, so the
      // upper bound is checked only when it fits.
      const bool fits = cw >= 0 && cw <= w;
      for (const Gravity g : kGravities) {
        const auto [x, y] = calculateCrop(w, w, cw, cw, g);
        EXPECT_GE(x, 0);
        EXPECT_GE(y, 0);
        if (fits) {
          EXPECT_LE(x, w - cw);
          EXPECT_LE(y, w - cw);
        }
        // position with margin cw must keep the overlay at least the margin from the edge,
        // counting a negative margin as 0.
        const auto [px, py] = position({.Gravity = g, .Margin = cw}, w, w, cw, cw);
        EXPECT_GE(px, std::max<std::int64_t>(cw, 0));
        EXPECT_GE(py, std::max<std::int64_t>(cw, 0));
      }
      for (const double f : kFocus) {
        const auto [x, y] = cropAround(w, w, cw, cw, f, f);
        // The image is square and the focus is the same on both axes, so the two offsets must
        // match.
        EXPECT_EQ(x, y);
        if (fits) {
          EXPECT_GE(x, 0);
          EXPECT_LE(x, w - cw);
        }
      }
    }

  // Exact results where the differences reach the limits.
  EXPECT_EQ(calculateCrop(kMax, kMax, 0, 0, GravityCentre),
            std::make_pair(std::int64_t{1} << 62, std::int64_t{1} << 62));
  // kMax − kMin overflows int64; the south-east offset saturates to kMax.
  EXPECT_EQ(calculateCrop(kMax, kMax, kMin, kMin, GravitySouthEast), std::make_pair(kMax, kMax));
  // A negative image size leaves no room, so the offset stays 0.
  EXPECT_EQ(calculateCrop(kMin, kMin, kMax, kMax, GravitySouthEast),
            std::make_pair(std::int64_t{0}, std::int64_t{0}));
  // The lower bound applies first, and w − cw = kMin − kMax would underflow, so the result
  // saturates to kMin.
  EXPECT_EQ(cropAround(kMin, kMin, kMax, kMax, 0, 0), std::make_pair(kMin, kMin));
  // The south-east formula overflows on these values and saturates at kMax.
  EXPECT_EQ(position({.Gravity = GravitySouthEast, .Margin = kMax}, kMax, kMax, kMin, kMin),
            std::make_pair(kMax, kMax));
}

// roundFloat rounds half away from zero, saturates outside the int64 range and maps NaN to 0;
// 1.4999 and 0.49 show that values just under a half round down.
TEST(RoundFloatTest, HalfAwayFromZero) {
  const std::pair<double, std::int64_t> kCases[] = {
      {2.5, 3},
      {-2.5, -3},
      {0.49, 0},
      {-0.49, 0},
      {0.5, 1},
      {-0.5, -1},
      {1.4999, 1},
      {-0.0, 0},
      {299.99999999999994, 300},
      {0x1p62, std::int64_t{1} << 62},
      {-0x1p63, kMin},  // exactly representable
      {0x1p63, kMax},   // one past the range
      {1e300, kMax},
      {-1e300, kMin},
      {kInf, kMax},
      {-kInf, kMin},
      {kNaN, 0},
  };
  for (const auto& [x, want] : kCases) {
    SCOPED_TRACE(x);
    EXPECT_EQ(roundFloat(x), want);
  }
}

// Angles wrap into [0, 360) and then snap down to a multiple of 90. For example −1 wraps to 359
// and snaps to 270, and kMin wraps to 352, also giving 270.
TEST(NormalizeAngleTest, QuarterTurns) {
  // kMax % 360 is 7 and kMin % 360 is -8.
  // clang-format off
  const std::pair<std::int64_t, std::int64_t> kCases[] = {
      {0, 0},     {45, 0},    {89, 0},    {90, 90},   {100, 90},  {180, 180},
      {269, 180}, {270, 270}, {359, 270}, {360, 0},   {450, 90},  {3600090, 90},
      {-1, 270},  {-90, 270}, {-91, 180}, {-360, 0},  {-450, 270},
      {kMax, 0},  {kMin, 270},
  };
  // clang-format on
  for (const auto& [angle, want] : kCases) {
    SCOPED_TRACE(angle);
    EXPECT_EQ(normalizeAngle(angle), want);
  }
}

TEST(PositionTest, Placement) {
  struct Case {
    std::string_view name;
    std::int64_t W, H, ow, oh;
    Placement p;
    std::int64_t x, y;
  };
  // clang-format off
  const Case kCases[] = {
    {"absolute is unchecked", 10, 10, 20, 20, {.Left = -5, .Top = 700, .Absolute = true}, -5, 700},
    {"absolute ignores the margin", 100, 100, 20, 20,
     {.Gravity = GravitySouthEast, .Left = 1, .Top = 2, .Absolute = true, .Margin = 10}, 1, 2},
    {"centre, no margin", 101, 100, 20, 20, {}, 41, 40},
    {"north-west", 100, 100, 20, 20, {.Gravity = GravityNorthWest, .Margin = 10}, 10, 10},
    {"south-east", 100, 100, 20, 20, {.Gravity = GravitySouthEast, .Margin = 10}, 70, 70},
    {"centre", 100, 100, 20, 20, {.Margin = 10}, 40, 40},
    {"negative margin", 100, 100, 20, 20, {.Gravity = GravitySouthEast, .Margin = -5}, 80, 80},
    {"no room between the margins", 15, 100, 5, 20, {.Gravity = GravityEast, .Margin = 10}, 10, 40},
    {"overlay larger than the image", 10, 10, 50, 50, {.Gravity = GravitySouth, .Margin = 3}, 3, 3},
    {"gravity without a name", 100, 100, 20, 20, {.Gravity = static_cast<Gravity>(42)}, 40, 40},
  };
  // clang-format on
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(position(c.p, c.W, c.H, c.ow, c.oh), std::make_pair(c.x, c.y));
  }
}

}  // namespace
}  // namespace tessarind::imaging
