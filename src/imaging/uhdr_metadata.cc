/*
 * Checks gain-map metadata against the encoder's value rules, first for each of the three channels
 * and then for the two capacities.
 */
#include "imaging/uhdr_metadata.h"

#include <cmath>
#include <cstddef>

namespace tessarind::imaging {

bool validUhdrMetadata(const UhdrMetadata& m) {
  for (std::size_t c = 0; c < 3; ++c) {
    const double min = m.minContentBoost[c], max = m.maxContentBoost[c];
    if (!std::isfinite(min) || !std::isfinite(max) || !std::isfinite(m.gamma[c]) ||
        !std::isfinite(m.offsetSdr[c]) || !std::isfinite(m.offsetHdr[c]))
      return false;
    if (!(min > 0) || !(max >= min) || !(m.gamma[c] > 0) || !(m.offsetSdr[c] >= 0) ||
        !(m.offsetHdr[c] >= 0))
      return false;
  }
  // Capacity max must exceed min strictly, so the struct's defaults (both 1) fail. Min 1 with max
  // 4 passes.
  return std::isfinite(m.hdrCapacityMin) && std::isfinite(m.hdrCapacityMax) &&
         m.hdrCapacityMin >= 1 && m.hdrCapacityMax > m.hdrCapacityMin;
}

}  // namespace tessarind::imaging
