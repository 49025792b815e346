#pragma once

// The MPF index (CIPA DC-007, an APP2 segment of the primary picture) that
// tells readers where the pictures of a multi-picture JPEG are: read in
// either byte order, written big-endian for the primary and its gain map.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/jpeg_segments.h"

namespace tessarind::imaging {

inline constexpr std::string_view kMpfSignature = appSignature("MPF");

// The on-disk size of the MPF segment mpfSegment writes: marker, length, 86 bytes.
inline constexpr std::size_t kMpfSegmentSize = 90;

bool isMpfSegment(const JpegSegment& s);

// One picture of the index. `offset` counts from the index's byte-order mark,
// 8 bytes after the segment's FF; the first picture's is 0.
struct MpEntry {
  std::uint32_t attribute = 0, size = 0, offset = 0;
};

// The MP entries of an APP2 "MPF\0" payload, either byte order; tags may come
// in any order. nullopt when it is cut short or has no MPEntry tag.
std::optional<std::vector<MpEntry>> parseMpf(std::string_view payload);

// The whole MPF segment for two pictures: the primary of `primarySize` bytes
// at offset 0 and the gain map of `gainmapSize` bytes right after it. `mpfAt`
// is the file offset of the segment's FF.
std::string mpfSegment(std::size_t mpfAt, std::uint32_t primarySize, std::uint32_t gainmapSize);

}  // namespace tessarind::imaging
