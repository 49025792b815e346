#pragma once

// The gain-map metadata of an UltraHDR file, whichever block it is read from
// or written to, and the rules valid values follow.

#include <array>

namespace tessarind::imaging {

// What a missing hdrgm:OffsetSDR / OffsetHDR means.
inline constexpr double kUhdrDefaultOffset = 1.0 / 64;

// The gain-map metadata in the units of libvips's "gainmap-*" fields: boosts
// and capacities linear (2^ of the stored log2 values), gamma and offsets as
// stored. Index 0, 1, 2 = R, G, B; single-channel metadata has three equal
// values.
struct UhdrMetadata {
  std::array<double, 3> maxContentBoost{1, 1, 1};  // "gainmap-max-content-boost"
  std::array<double, 3> minContentBoost{1, 1, 1};  // "gainmap-min-content-boost"
  std::array<double, 3> gamma{1, 1, 1};            // "gainmap-gamma"
  std::array<double, 3> offsetSdr{kUhdrDefaultOffset, kUhdrDefaultOffset,
                                  kUhdrDefaultOffset};  // "gainmap-offset-sdr"
  std::array<double, 3> offsetHdr{kUhdrDefaultOffset, kUhdrDefaultOffset,
                                  kUhdrDefaultOffset};  // "gainmap-offset-hdr"
  double hdrCapacityMin = 1;                            // "gainmap-hdr-capacity-min"
  double hdrCapacityMax = 1;                            // "gainmap-hdr-capacity-max"
  int useBaseCg = 1;                                    // "gainmap-use-base-cg"; non-zero = on
};

// The rules of libultrahdr's encoder: every value finite; min boost > 0;
// max boost >= min boost; gamma > 0; offsets >= 0; capacity min >= 1;
// capacity max > capacity min.
bool validUhdrMetadata(const UhdrMetadata& m);

}  // namespace tessarind::imaging
