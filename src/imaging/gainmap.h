#pragma once

// The UltraHDR gain map that travels with a picture through processing.

#include <array>
#include <map>
#include <string>
#include <vector>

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

}  // namespace tessarind::imaging
