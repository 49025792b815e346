#pragma once

// The UltraHDR gain map that travels with a picture through processing: read
// when a JPEG source is opened for JPEG output, made to follow every geometric
// step of the picture in proportion to the two sizes, and attached to the
// output image just before encoding.
//
// Every operation on a gain map does nothing, successfully, when there is none
// (a null pointer).

#include <vips/vips.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/errors.h"
#include "imaging/image_ref.h"
#include "imaging/uhdr.h"

namespace tessarind::imaging {

struct Gainmap {
  // The gain-map JPEG as read. Shared with clones: `img` (and every image made
  // from it) reads these bytes lazily, so they live as long as any of them.
  std::shared_ptr<const std::string> data;
  ImageRef img;                 // the gain-map picture, decoded from `data`
  bool loaded = false;          // `img` is still the full-size decode of `data`
  double scale = 1;             // base picture width / gain map width, as loaded
  std::vector<double> neutral;  // per band: the stored value that means no boost
  std::map<std::string, std::array<double, 3>, std::less<>> arrays;  // the five per-channel fields
  std::map<std::string, double, std::less<>> doubles;                // the two capacities
};

// The gain map of UltraHDR JPEG bytes, or null when there is none or anything
// about it is missing, malformed or invalid.
std::unique_ptr<Gainmap> openGainmap(std::string_view bytes);

// A gain map from what the container reader found; null when its picture does
// not decode.
std::unique_ptr<Gainmap> newGainmap(const UhdrGainmap& found);

// Per band: 255 x clamp(-lo / (hi - lo), 0, 1)^gamma with lo, hi the log2 of
// the min and max content boosts; 0 where hi <= lo.
std::vector<double> neutralGain(
    const std::map<std::string, std::array<double, 3>, std::less<>>& arrays, int bands);

// v x n / d in floating point, rounded half away from zero.
std::int64_t scaled(std::int64_t v, std::int64_t n, std::int64_t d) noexcept;

// Sizes are in pixels; (fromW, fromH) is the size of the base picture just
// before the step that the gain map follows.
namespace gainmap {

Status shrink(Gainmap* g, std::int64_t factor);
// An independent gain map on the same pixels, for a Source processed again.
Expected<std::unique_ptr<Gainmap>> clone(const Gainmap* g);
Status autorot(Gainmap* g, int orientation);
Status rot(Gainmap* g, VipsAngle angle);
Status flip(Gainmap* g, VipsDirection direction);
Status zoom(Gainmap* g, std::int64_t factor);
Status resize(Gainmap* g, std::int64_t fromW, std::int64_t fromH, std::int64_t toW,
              std::int64_t toH);
Status resizeTo(Gainmap* g, std::int64_t w, std::int64_t h);
Status extract(Gainmap* g, std::int64_t fromW, std::int64_t fromH, std::int64_t left,
               std::int64_t top, std::int64_t width, std::int64_t height);
Status embed(Gainmap* g, std::int64_t fromW, std::int64_t fromH, std::int64_t left,
             std::int64_t top, std::int64_t width, std::int64_t height, VipsExtend extend);
Status blur(Gainmap* g, std::int64_t fromW, double sigma, double minAmpl);

}  // namespace gainmap

// The last step before encoding: with a gain map, its picture is brought to
// the output's proportion, encoded as a JPEG and set on (a copy of) the image
// as "gainmap-data" with the metadata fields; without one, stale gain-map
// fields are removed. `image` holds the result, on failure too.
Status attachGainmap(ImageRef& image, Gainmap* g);

// The gain-map metadata fields of an image about to be encoded, or nullopt
// when one is missing or malformed.
std::optional<UhdrMetadata> gainmapMetadata(VipsImage* image);

}  // namespace tessarind::imaging
