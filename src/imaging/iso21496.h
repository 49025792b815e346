#pragma once

// The ISO 21496-1 gain-map metadata block of an UltraHDR file (an APP2
// segment): read from any bytes, and written as the 4-byte version block of
// the primary and the full block of the gain map. Values are stored as
// fractions, so the writer first checks that they survive as fractions.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "imaging/jpeg_segments.h"
#include "imaging/uhdr_metadata.h"

namespace tessarind::imaging {

inline constexpr std::string_view kIsoSignature = appSignature("urn:iso:std:iso:ts:21496:-1");

bool isIsoSegment(const JpegSegment& s);

// The metadata of a full ISO block (the bytes after the signature). Rejects a
// minimum_version other than 0, an HDR base (backward direction), a zero
// denominator and a block cut short; bytes after the last record are ignored.
std::optional<UhdrMetadata> metadataFromIso(std::string_view block);

struct IsoFraction {
  std::int64_t num = 0;
  std::uint32_t den = 1;
  double value() const { return static_cast<double>(num) / den; }
};

// The ISO record values as fractions, per channel: gain_map_min, gain_map_max,
// gamma, base_offset, alternate_offset.
struct IsoFractions {
  IsoFraction base, alternate;
  std::array<std::array<IsoFraction, 5>, 3> ch;
};

// The fractions of valid metadata, if they still give valid metadata (the
// values a reader of the ISO block will see).
std::optional<IsoFractions> storableFractions(const UhdrMetadata& m);

// The whole APP2 segment of the version block: no metadata, the primary's
// way of saying that a gain map follows.
std::string isoVersionSegment();

// The whole APP2 segment of the full block: one record, or three when
// `multichannel`.
std::string isoFullSegment(const IsoFractions& f, bool multichannel, bool useBaseCg);

}  // namespace tessarind::imaging
