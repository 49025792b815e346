#pragma once

// The UltraHDR container: a primary JPEG (the SDR picture) followed by a second
// JPEG (the gain map), tied together by an MPF index in the primary and
// described by an ISO 21496-1 block and/or Adobe "hdrgm" XMP. This libvips
// has no loader or saver for it, so the engine finds, reads, checks and
// assembles the bytes itself; libvips only decodes and encodes the pictures.
//
// Nothing here decodes pixels, and every read of the input is bounds-checked:
// the functions may be given any bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/errors.h"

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

// What the reader finds.
struct UhdrGainmap {
  std::string data;  // the gain-map JPEG, SOI to EOI, its own segments included
  UhdrMetadata metadata;
  std::int64_t primaryWidth = 0, primaryHeight = 0;  // from the primary's SOF
};

// Finds the gain-map picture of an UltraHDR JPEG and reads its metadata.
//
// The primary's header must signal a gain map (an MPF index, an ISO block, or
// an XMP packet declaring the hdrgm or GContainer namespace); a plain JPEG
// costs a walk of its header only. Candidates, in order: the MPF entries after
// the first (at most 8 of them), then the first JPEG after the primary's EOI.
// A candidate must lie after the primary, be a JPEG of 1 or 3 components and
// at most 65500 px a side, carry an ISO 21496-1 block (preferred) or hdrgm XMP
// whose values pass validUhdrMetadata and that assembleUhdr can store again,
// and walk cleanly to its EOI. The first that does is returned; none (or a
// primary that is not a well-formed JPEG): nullopt. Never an error, never a
// read outside `jpeg`.
std::optional<UhdrGainmap> readUhdr(std::string_view jpeg);

// The rules of libultrahdr's encoder: every value finite; min boost > 0;
// max boost >= min boost; gamma > 0; offsets >= 0; capacity min >= 1;
// capacity max > capacity min.
bool validUhdrMetadata(const UhdrMetadata& m);

// Assembles one UltraHDR file from `primary` (a JPEG as libvips's jpegsave
// wrote it), `gainmap` (the gain-map JPEG) and `m`:
//  - primary: SOI, its leading JFIF/Exif segments, our XMP (hdrgm:Version and
//    the GContainer directory), the ISO version block, the MPF index, then its
//    other header segments and scans. Its own XMP is dropped (when useBaseCg is
//    0, only an XMP declaring the hdrgm or GContainer namespace), as are any
//    MPF and ISO blocks.
//  - gain map: SOI, hdrgm XMP (not when useBaseCg is 0, which XMP cannot say),
//    the full ISO block, then its own segments less any XMP, ISO or MPF.
// Bytes after either picture's EOI (such as an old gain map behind a primary)
// are left out. Deterministic: the same inputs give identical bytes.
// Fails with an Errc::kVips error "uhdr: ..." when `m` is invalid or cannot be
// stored as ISO fractions that are still valid, when either input is not a
// well-formed JPEG, when the gain map has other than 1 or 3 components, or
// when the result would be too large for the MPF's 32-bit sizes.
Expected<std::string> assembleUhdr(std::string_view primary, std::string_view gainmap,
                                   const UhdrMetadata& m);

// The JPEG with every APPn segment of its header removed except the APP2
// ICC_PROFILE chunks, which stay in order: "keep the ICC profile only" on a
// libvips without "keep". Bytes after the EOI are left out. Fails with an
// Errc::kVips error "uhdr: ..." when `jpeg` is not a well-formed JPEG.
Expected<std::string> keepOnlyIcc(std::string_view jpeg);

// ---- JPEG structure, as the functions above see it ----

// One marker segment. Offsets count from the start of the walked bytes.
struct JpegSegment {
  std::size_t offset = 0;    // of the FF right before the marker byte
  std::uint8_t marker = 0;   // e.g. 0xD8 SOI, 0xE1 APP1, 0xE2 APP2, 0xDA SOS
  std::string_view payload;  // after the length field; empty for SOI, RSTn and TEM
  std::size_t end = 0;       // just past the segment
};

// The segments of the JPEG that starts at jpeg[0], from its SOI through its
// first SOS. FF fill bytes before a marker are skipped. nullopt when it does
// not start FF D8, a length is below 2 or runs past the end, or the bytes end
// (or an EOI comes) before an SOS. The payloads point into `jpeg`.
std::optional<std::vector<JpegSegment>> jpegHeader(std::string_view jpeg);

// The length of the JPEG that starts at jpeg[0], SOI to EOI inclusive, found
// by walking its segments and the entropy-coded data of every scan (stuffed
// FF 00 and restart markers skipped). nullopt when the walk fails or the
// bytes end first.
std::optional<std::size_t> jpegLength(std::string_view jpeg);

}  // namespace tessarind::imaging
