/*
 * Reads and writes the ISO 21496-1 gain-map block. On the read side, BlockReader pulls big-endian
 * fields from the bytes after the signature, and metadataFromIso turns each fraction into a
 * double, then applies exp2 to the log2 fields. On the write side, storableFractions approximates
 * each value of UhdrMetadata by a fraction with ToFraction, and accepts the result only if
 * MetadataOf, which decodes those fractions as a reader would, still gives valid metadata.
 * isoFullSegment then serialises the fractions, so it expects fractions that have passed
 * storableFractions.
 */
#include "imaging/iso21496.h"

#include <climits>
#include <cmath>
#include <cstddef>

namespace tessarind::imaging {
namespace {

// Flags.
constexpr std::uint8_t kIsoMultichannel = 0x80;
constexpr std::uint8_t kIsoUseBaseColourSpace = 0x40;
// Only read: isoFullSegment never sets this flag or the backward one, and writes a separate
// numerator and denominator for every value.
constexpr std::uint8_t kIsoCommonDenominator = 0x08;
constexpr std::uint8_t kIsoBackwardDirection = 0x04;

// Big-endian reads that turn `ok` false instead of running past the end.
class BlockReader {
 public:
  explicit BlockReader(std::string_view b) : b_(b) {}
  bool ok() const { return ok_; }
  std::uint32_t U8() { return Take(1); }
  std::uint32_t U16() { return Take(2); }
  std::uint32_t U32() { return Take(4); }
  std::int32_t S32() { return static_cast<std::int32_t>(Take(4)); }

 private:
  std::uint32_t Take(std::size_t n) {
    // at_ never passes the size, so the subtraction cannot wrap. Once ok_ is false, every later
    // read returns 0, so callers check ok() once after a run of reads.
    if (!ok_ || b_.size() - at_ < n) {
      ok_ = false;
      return 0;
    }
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | byteAt(b_, at_ + i);
    at_ += n;
    return v;
  }

  std::string_view b_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// The best rational approximation of `v` by continued fractions, stopping
// when exact or when the next convergent would leave the field's range
// (numerator int32 or uint32, denominator uint32).
std::optional<IsoFraction> ToFraction(double v, bool isSigned) {
  // The numerator limit depends on the field's signedness, while the denominator is always uint32;
  // the sign is stripped here and restored at the end.
  const double maxNum = isSigned ? double(INT32_MAX) : double(UINT32_MAX);
  const double maxDen = double(UINT32_MAX);
  if (!std::isfinite(v) || (!isSigned && v < 0)) return std::nullopt;
  const double target = std::fabs(v);
  if (target > maxNum) return std::nullopt;
  // Convergents h/k from h(-2)/k(-2) = 0/1 and h(-1)/k(-1) = 1/0.
  std::uint64_t h2 = 0, h1 = 1, k2 = 1, k1 = 0;
  std::uint64_t bestH = 0, bestK = 1;
  double x = target;
  for (int i = 0; i < 64; ++i) {
    const double a = std::floor(x);
    // The test runs in double before the uint64 products are formed, so an out-of-range convergent
    // is never built. The first step always passes, because target <= maxNum and k is 1.
    if (a * double(h1) + double(h2) > maxNum || a * double(k1) + double(k2) > maxDen) break;
    const auto ai = static_cast<std::uint64_t>(a);
    const std::uint64_t h = ai * h1 + h2, k = ai * k1 + k2;
    bestH = h;
    bestK = k;
    h2 = h1;
    h1 = h;
    k2 = k1;
    k1 = k;
    const double rest = x - a;
    // The second test stops on an exact convergent even when floating-point error leaves a nonzero
    // rest.
    if (rest == 0 || double(h) / double(k) == target) break;
    x = 1 / rest;
  }
  const auto num = static_cast<std::int64_t>(bestH);
  return IsoFraction{v < 0 ? -num : num, static_cast<std::uint32_t>(bestK)};
}

std::optional<IsoFractions> IsoFractionsOf(const UhdrMetadata& m) {
  IsoFractions f;
  const auto base = ToFraction(std::log2(m.hdrCapacityMin), false);
  const auto alternate = ToFraction(std::log2(m.hdrCapacityMax), false);
  if (!base || !alternate) return std::nullopt;
  f.base = *base;
  f.alternate = *alternate;
  for (std::size_t c = 0; c < 3; ++c) {
    const double values[5] = {std::log2(m.minContentBoost[c]), std::log2(m.maxContentBoost[c]),
                              m.gamma[c], m.offsetSdr[c], m.offsetHdr[c]};
    for (std::size_t i = 0; i < 5; ++i) {
      // Gamma (index 2) is the only unsigned per-channel field; it is also why a negative log2
      // capacity, meaning a capacity below 1, is rejected above.
      const auto q = ToFraction(values[i], i != 2);
      if (!q) return std::nullopt;
      f.ch[c][i] = *q;
    }
  }
  return f;
}

// What a reader will take from the fractions.
UhdrMetadata MetadataOf(const IsoFractions& f, int useBaseCg) {
  UhdrMetadata m;
  for (std::size_t c = 0; c < 3; ++c) {
    m.minContentBoost[c] = std::exp2(f.ch[c][0].value());
    m.maxContentBoost[c] = std::exp2(f.ch[c][1].value());
    m.gamma[c] = f.ch[c][2].value();
    m.offsetSdr[c] = f.ch[c][3].value();
    m.offsetHdr[c] = f.ch[c][4].value();
  }
  m.hdrCapacityMin = std::exp2(f.base.value());
  m.hdrCapacityMax = std::exp2(f.alternate.value());
  m.useBaseCg = useBaseCg;
  return m;
}

void PutFraction(std::string& s, const IsoFraction& f) {
  // A negative numerator is cast to its two's-complement bit pattern, which S32 reads back as the
  // same value.
  appendBE32(s, static_cast<std::uint32_t>(f.num));  // two's complement for a signed field
  appendBE32(s, f.den);
}

}  // namespace

bool isIsoSegment(const JpegSegment& s) { return isAppSegment(s, kJpegAPP2, kIsoSignature); }

std::optional<UhdrMetadata> metadataFromIso(std::string_view block) {
  BlockReader r(block);
  const std::uint32_t minimumVersion = r.U16();
  // The writer version is read only to advance past it and is otherwise ignored.
  r.U16();  // writer_version
  const std::uint32_t flags = r.U8();
  if (!r.ok() || minimumVersion != 0 || (flags & kIsoBackwardDirection)) return std::nullopt;
  const std::size_t channels = (flags & kIsoMultichannel) ? 3 : 1;
  bool zero = false;
  // A zero denominator is recorded and the value becomes 0, so that reading can continue; the zero
  // flag is checked once after all fields have been read.
  auto ratio = [&zero](double num, std::uint32_t den) {
    if (den == 0) zero = true;
    return den == 0 ? 0.0 : num / den;
  };
  // Per channel: gain_map_min, gain_map_max, gamma, base_offset, alternate_offset.
  std::array<std::array<double, 5>, 3> ch{};
  double base = 0, alternate = 0;
  if (flags & kIsoCommonDenominator) {
    const std::uint32_t den = r.U32();
    base = ratio(r.U32(), den);
    alternate = ratio(r.U32(), den);
    for (std::size_t c = 0; c < channels; ++c) {
      ch[c][0] = ratio(r.S32(), den);
      ch[c][1] = ratio(r.S32(), den);
      ch[c][2] = ratio(r.U32(), den);
      ch[c][3] = ratio(r.S32(), den);
      ch[c][4] = ratio(r.S32(), den);
    }
  } else {
    // The numerator is read in a separate statement because the evaluation order of function
    // arguments is unspecified; passing both reads as arguments could swap the numerator and the
    // denominator.
    auto unsignedRatio = [&] {
      const double num = r.U32();
      return ratio(num, r.U32());
    };
    auto signedRatio = [&] {
      const double num = r.S32();
      return ratio(num, r.U32());
    };
    base = unsignedRatio();
    alternate = unsignedRatio();
    for (std::size_t c = 0; c < channels; ++c) {
      ch[c][0] = signedRatio();
      ch[c][1] = signedRatio();
      ch[c][2] = unsignedRatio();
      ch[c][3] = signedRatio();
      ch[c][4] = signedRatio();
    }
  }
  if (!r.ok() || zero) return std::nullopt;
  // A single-channel block applies its one record to all three channels.
  if (channels == 1) ch[2] = ch[1] = ch[0];
  UhdrMetadata m;
  for (std::size_t c = 0; c < 3; ++c) {
    m.minContentBoost[c] = std::exp2(ch[c][0]);
    m.maxContentBoost[c] = std::exp2(ch[c][1]);
    m.gamma[c] = ch[c][2];
    m.offsetSdr[c] = ch[c][3];
    m.offsetHdr[c] = ch[c][4];
  }
  m.hdrCapacityMin = std::exp2(base);
  m.hdrCapacityMax = std::exp2(alternate);
  m.useBaseCg = (flags & kIsoUseBaseColourSpace) ? 1 : 0;
  return m;
}

// Validity is checked before and after rounding to fractions, because a value that was valid may
// become invalid once it is stored as a fraction.
std::optional<IsoFractions> storableFractions(const UhdrMetadata& m) {
  if (!validUhdrMetadata(m)) return std::nullopt;
  auto fractions = IsoFractionsOf(m);
  if (!fractions || !validUhdrMetadata(MetadataOf(*fractions, m.useBaseCg))) return std::nullopt;
  return fractions;
}

// Only the two version fields and no flags byte, so metadataFromIso rejects this block as cut
// short.
std::string isoVersionSegment() {
  std::string payload(kIsoSignature);
  appendBE16(payload, 0);  // minimum_version
  appendBE16(payload, 0);  // writer_version
  return jpegSegment(kJpegAPP2, payload);
}

std::string isoFullSegment(const IsoFractions& f, bool multichannel, bool useBaseCg) {
  std::string payload(kIsoSignature);
  appendBE16(payload, 0);  // minimum_version
  appendBE16(payload, 0);  // writer_version
  payload.push_back(static_cast<char>((multichannel ? kIsoMultichannel : 0) |
                                      (useBaseCg ? kIsoUseBaseColourSpace : 0)));
  PutFraction(payload, f.base);
  PutFraction(payload, f.alternate);
  // Without multichannel, only channel 0 is written, and a reader copies it to the other two
  // channels.
  for (std::size_t c = 0; c < (multichannel ? 3u : 1u); ++c)
    for (const IsoFraction& q : f.ch[c]) PutFraction(payload, q);
  return jpegSegment(kJpegAPP2, payload);
}

}  // namespace tessarind::imaging
