#pragma once

// The UltraHDR container: a primary JPEG (the SDR picture) followed by a second
// JPEG (the gain map), tied together by an MPF index in the primary and
// described by an ISO 21496-1 block and/or Adobe "hdrgm" XMP. This libvips
// has no loader or saver for it, so the engine finds, reads, checks and
// assembles the bytes itself; libvips only decodes and encodes the pictures.
//
// Nothing here decodes pixels, and every read of the input is bounds-checked:
// the functions may be given any bytes. The parts of the file have their own
// components: jpeg_segments (the segment walk), mpf (the index), hdrgm_xmp
// and iso21496 (the two metadata blocks), uhdr_metadata (the values).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "imaging/errors.h"
#include "imaging/uhdr_metadata.h"

namespace tessarind::imaging {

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

}  // namespace tessarind::imaging
