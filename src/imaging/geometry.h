#pragma once

// The arithmetic of the processing pipeline: the target box, the scaled size
// and the scale ratio of one engine call, the offsets of a crop window for each
// gravity or around a focus point, the quarter turn of a requested rotation,
// and where a watermark goes. No image is touched and nothing fails: every
// function is pure, safe on any thread, and defined for every input (sizes and
// option values may be any 64-bit value, coordinates any double). Results that
// would not fit in 64 bits saturate at INT64_MIN or INT64_MAX.

#include <cstdint>
#include <utility>

#include "imaging/types.h"

namespace tessarind::imaging {

// What the pipeline does to one image (one frame of an animation). Passed by value.
struct Geometry {
  std::int64_t Width = 0;         // target box width; may be 0 or below (see calculateGeometry)
  std::int64_t Height = 0;        // target box height
  std::int64_t ScaledWidth = 0;   // width the image is scaled to; at least 1 when computed
  std::int64_t ScaledHeight = 0;  // height the image is scaled to; at least 1 when computed
  bool Resize = false;            // a resampling step runs
  double Factor = 1;              // source size / scaled size: above 1 shrinks, below 1 enlarges
  bool Transform = false;         // the geometry transform step runs
  bool Crop = false;              // after scaling, cut the image to the box
  bool Embed = false;             // after scaling, embed the image into the box
};

// The geometry of a w x h image: its size after the EXIF orientation and the
// requested rotation. Reads Width, Height (0 or below: not given), AreaWidth,
// AreaHeight, Rotate (as requested: any non-zero value, 360 included, turns the
// implicit exact resize into a fit), Crop, Embed, Enlarge and Force.
//
// Force (Options.Force, or implicitly a box side given with no Crop, Embed,
// Enlarge or Rotate) scales to exactly the box, upwards too, ignoring the
// aspect ratio, and switches Crop and Embed off; Factor is then the smaller
// axis ratio. Otherwise the image covers the box (Crop) or fits inside it, and
// without Enlarge a box strictly larger than the image both ways falls back to
// the image's size. ScaledWidth and ScaledHeight are raised to 1; the box is not.
// Factor is never NaN (an undefined ratio such as 0 / 0 gives 1).
Geometry calculateGeometry(std::int64_t w, std::int64_t h, const Options& o) noexcept;

struct Box {
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  double Factor = 1;  // w / box width or h / box height as the mode picks; 1 when nothing scales
};

// The target box of a w x h image and the ratio it is reached with. Both sides
// given: covers the box with Crop (smaller ratio), fits inside it without (larger
// ratio). One side given: with Crop the other side is the image's own and the
// ratio 1; without, the other side keeps the aspect ratio (rounded, so it may be 0).
// Neither: the image itself, ratio 1.
Box box(std::int64_t w, std::int64_t h, const Options& o) noexcept;

// Top-left corner of a cw x ch window inside a w x h image for gravity `g`
// (GravitySmart and values without a name centre it). An odd remainder puts the
// larger half left of or above the window. Never below 0; a window larger than
// the image sits at 0 on that axis.
std::pair<std::int64_t, std::int64_t> calculateCrop(std::int64_t w, std::int64_t h, std::int64_t cw,
                                                    std::int64_t ch, Gravity g) noexcept;

// Top-left corner of a cw x ch window centred as nearly as possible on (fx, fy),
// in pixels of the w x h image, kept inside the image. The lower bound 0 is
// applied before the upper bound w - cw, so a window wider than the image gets
// w - cw (negative). A NaN coordinate puts the window at 0 on its axis.
std::pair<std::int64_t, std::int64_t> cropAround(std::int64_t w, std::int64_t h, std::int64_t cw,
                                                 std::int64_t ch, double fx, double fy) noexcept;

// a + b, saturating at the 64-bit limits where the exact value does not fit.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) noexcept;

// Rounds half away from zero (2.5 gives 3, -2.5 gives -3). NaN gives 0; values
// beyond the 64-bit range, infinities included, give INT64_MIN or INT64_MAX.
std::int64_t roundFloat(double x) noexcept;

// The rotation `angle` (degrees, any sign) as 0, 90, 180 or 270: taken modulo
// 360 into [0, 360), then rounded down to a multiple of 90 (-1 gives 270).
std::int64_t normalizeAngle(std::int64_t angle) noexcept;

// Where the top-left corner of an ow x oh overlay goes in a W x H image:
// (Left, Top) unchecked when Absolute; otherwise the calculateCrop offsets for
// p.Gravity inside the image shrunk by the margin m = max(0, Margin) on every
// side (not below 0 wide or high), plus (m, m). p.Set is not read.
std::pair<std::int64_t, std::int64_t> position(const Placement& p, std::int64_t W, std::int64_t H,
                                               std::int64_t ow, std::int64_t oh) noexcept;

}  // namespace tessarind::imaging
