#include "imaging/geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessarind::imaging {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// a - b and a + b, saturating at the 64-bit limits where the exact value does not fit.
std::int64_t SubSat(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
  return r;
}

std::int64_t AddSat(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}

// a / b with IEEE results (+-infinity, NaN for 0 / 0) but without dividing by zero, so the
// code stays clean under -fsanitize=float-divide-by-zero too. Only zero-sized images or
// boxes get here with b == 0; roundFloat and calculateGeometry tame the result.
double Ratio(double a, double b) noexcept {
  if (b == 0) {
    if (a > 0) return std::numeric_limits<double>::infinity();
    if (a < 0) return -std::numeric_limits<double>::infinity();
    return std::numeric_limits<double>::quiet_NaN();
  }
  return a / b;
}

// (d + 1) / 2 truncating toward zero: d / 2 rounded up for d >= 0. Written without d + 1
// so that d = INT64_MAX gives the exact 2^62 instead of overflowing.
std::int64_t Half(std::int64_t d) noexcept { return d < 0 ? (d + 1) / 2 : d / 2 + d % 2; }

}  // namespace

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) noexcept { return AddSat(a, b); }

std::int64_t roundFloat(double x) noexcept {
  const double r = x >= 0 ? std::floor(x + 0.5) : std::ceil(x - 0.5);
  // Converting NaN or a value outside the int64 range is undefined: NaN gives 0, the rest
  // saturates. 2^63 itself is already out of range; -2^63 is not.
  if (std::isnan(r)) return 0;
  if (r >= 0x1p63) return kMax;
  if (r < -0x1p63) return kMin;
  return static_cast<std::int64_t>(r);
}

Box box(std::int64_t w, std::int64_t h, const Options& o) noexcept {
  const bool has_width = o.Width > 0;
  const bool has_height = o.Height > 0;
  // Divisors above 0: both ratios are finite for every w and h.
  const double xf = has_width ? Ratio(w, o.Width) : 1;
  const double yf = has_height ? Ratio(h, o.Height) : 1;
  if (has_width && has_height)
    return {o.Width, o.Height, o.Crop ? std::min(xf, yf) : std::max(xf, yf)};
  if (has_width) return o.Crop ? Box{o.Width, h, 1} : Box{o.Width, roundFloat(Ratio(h, xf)), xf};
  if (has_height) return o.Crop ? Box{w, o.Height, 1} : Box{roundFloat(Ratio(w, yf)), o.Height, yf};
  return {w, h, 1};
}

Geometry calculateGeometry(std::int64_t w, std::int64_t h, const Options& o) noexcept {
  Geometry g;
  g.Crop = o.Crop;
  g.Embed = o.Embed;
  // Rotate is tested as requested: 360 turns nothing but still makes this a fit.
  const bool force = o.Force || (!o.Crop && !o.Embed && !o.Enlarge && o.Rotate == 0 &&
                                 (o.Width > 0 || o.Height > 0));

  Box b = box(w, h, o);
  if (!o.Enlarge && !force && b.Width > w && b.Height > h) b = {w, h, 1};
  g.Width = b.Width;
  g.Height = b.Height;
  g.Transform = force || b.Width != w || b.Height != h || o.AreaWidth > 0 || o.AreaHeight > 0;

  if (force) {
    g.ScaledWidth = b.Width;
    g.ScaledHeight = b.Height;
    // A side of the box rounded to 0 gives an infinite ratio, which the minimum skips
    // (1000 x 1 to width 100: min(10, inf) = 10). fmin also skips the NaN of 0 / 0 that
    // only a zero-sized image produces; when both are NaN nothing sensible scales: 1.
    g.Factor = std::fmin(Ratio(w, b.Width), Ratio(h, b.Height));
    if (std::isnan(g.Factor)) g.Factor = 1;
    g.Crop = false;
    g.Embed = false;
  } else {
    g.ScaledWidth = roundFloat(Ratio(w, b.Factor));
    g.ScaledHeight = roundFloat(Ratio(h, b.Factor));
    g.Factor = b.Factor;
  }
  g.ScaledWidth = std::max<std::int64_t>(g.ScaledWidth, 1);
  g.ScaledHeight = std::max<std::int64_t>(g.ScaledHeight, 1);
  g.Resize = g.Transform && (g.ScaledWidth != w || g.ScaledHeight != h);
  return g;
}

std::pair<std::int64_t, std::int64_t> calculateCrop(std::int64_t w, std::int64_t h, std::int64_t cw,
                                                    std::int64_t ch, Gravity g) noexcept {
  // Saturating: only sizes near the 64-bit limits differ by more than the range holds.
  const std::int64_t dx = SubSat(w, cw);
  const std::int64_t dy = SubSat(h, ch);
  std::int64_t x = Half(dx);
  std::int64_t y = Half(dy);
  switch (g) {
    case GravityNorth: y = 0; break;
    case GravityEast: x = dx; break;
    case GravitySouth: y = dy; break;
    case GravityWest: x = 0; break;
    case GravityNorthEast:
      x = dx;
      y = 0;
      break;
    case GravitySouthEast:
      x = dx;
      y = dy;
      break;
    case GravitySouthWest:
      x = 0;
      y = dy;
      break;
    case GravityNorthWest:
      x = 0;
      y = 0;
      break;
    default: break;  // centre, smart and values without a name
  }
  return {std::max<std::int64_t>(x, 0), std::max<std::int64_t>(y, 0)};
}

std::pair<std::int64_t, std::int64_t> cropAround(std::int64_t w, std::int64_t h, std::int64_t cw,
                                                 std::int64_t ch, double fx, double fy) noexcept {
  // cw * 0.5 is finite for every cw, so only an infinite or NaN focus makes these non-finite,
  // and roundFloat saturates those.
  const std::int64_t x = roundFloat(fx - static_cast<double>(cw) * 0.5);
  const std::int64_t y = roundFloat(fy - static_cast<double>(ch) * 0.5);
  // Lower bound first: a window larger than the image ends at w - cw, below 0. The upper
  // bound saturates like calculateCrop's.
  return {std::min(std::max<std::int64_t>(x, 0), SubSat(w, cw)),
          std::min(std::max<std::int64_t>(y, 0), SubSat(h, ch))};
}

std::int64_t normalizeAngle(std::int64_t angle) noexcept {
  std::int64_t a = angle % 360;  // sign of the dividend; defined for INT64_MIN too
  if (a < 0) a += 360;
  return a - a % 90;
}

std::pair<std::int64_t, std::int64_t> position(const Placement& p, std::int64_t W, std::int64_t H,
                                               std::int64_t ow, std::int64_t oh) noexcept {
  if (p.Absolute) return {p.Left, p.Top};
  const std::int64_t m = std::max<std::int64_t>(p.Margin, 0);
  // W - 2m in two saturating steps (2m itself may not fit); a saturated result is below 0
  // and becomes 0 anyway. x + m saturates at INT64_MAX for margins near the limit.
  const std::int64_t inner_w = std::max<std::int64_t>(SubSat(SubSat(W, m), m), 0);
  const std::int64_t inner_h = std::max<std::int64_t>(SubSat(SubSat(H, m), m), 0);
  const auto [x, y] = calculateCrop(inner_w, inner_h, ow, oh, p.Gravity);
  return {AddSat(x, m), AddSat(y, m)};
}

}  // namespace tessarind::imaging
