#pragma once

// The UltraHDR gain map that travels with a picture through processing, and
// the operations that make it follow each geometric step of the picture. Every
// operation does nothing, successfully, when there is no gain map (null).

#include <vips/vips.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "imaging/errors.h"
#include "imaging/image_ref.h"

namespace tessarind::imaging {

struct Gainmap {
  ImageRef img;                // the gain-map picture, decoded from `data`
  std::string data;            // the gain-map JPEG as read
  bool loaded = false;         // `img` is still the full-size decode of `data`
  double scale = 1;            // base picture width / gain map width, as loaded
  std::vector<double> neutral;  // per band: the value that means no boost
  std::map<std::string, std::array<double, 3>, std::less<>> arrays;  // per-channel fields
  std::map<std::string, double, std::less<>> doubles;               // capacity fields
};

// Sizes are in pixels; (fromW, fromH) is the size of the base picture just
// before the step that the gain map follows.
namespace gainmap {

Status shrink(Gainmap* g, std::int64_t factor);
Status autorot(Gainmap* g, int orientation);
Status rot(Gainmap* g, VipsAngle angle);
Status flip(Gainmap* g, VipsDirection direction);
Status zoom(Gainmap* g, std::int64_t factor);
Status resize(Gainmap* g, std::int64_t fromW, std::int64_t fromH, std::int64_t toW,
              std::int64_t toH);
Status extract(Gainmap* g, std::int64_t fromW, std::int64_t fromH, std::int64_t left,
               std::int64_t top, std::int64_t width, std::int64_t height);
Status embed(Gainmap* g, std::int64_t fromW, std::int64_t fromH, std::int64_t left,
             std::int64_t top, std::int64_t width, std::int64_t height, VipsExtend extend);
Status blur(Gainmap* g, std::int64_t fromW, double sigma, double minAmpl);

}  // namespace gainmap
}  // namespace tessarind::imaging
