#include "imaging/gainmap.h"

// Gain maps are created by the UltraHDR reader only; until a picture carries
// one, every step has nothing to follow.

namespace tessarind::imaging::gainmap {

Status shrink(Gainmap*, std::int64_t) { return {}; }
Status autorot(Gainmap*, int) { return {}; }
Status rot(Gainmap*, VipsAngle) { return {}; }
Status flip(Gainmap*, VipsDirection) { return {}; }
Status zoom(Gainmap*, std::int64_t) { return {}; }
Status resize(Gainmap*, std::int64_t, std::int64_t, std::int64_t, std::int64_t) { return {}; }
Status extract(Gainmap*, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
               std::int64_t) {
  return {};
}
Status embed(Gainmap*, std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t,
             std::int64_t, VipsExtend) {
  return {};
}
Status blur(Gainmap*, std::int64_t, double, double) { return {}; }

}  // namespace tessarind::imaging::gainmap
