/*
 * Reads and writes the MPF index of a multi-picture JPEG. parseMpf strips the signature, takes the
 * byte order from the TIFF-style header, follows its offset to the index IFD and scans the 12-byte
 * tag entries for MPEntry, returning its 16-byte records. mpfSegment writes a fixed big-endian
 * index of three tags for exactly two pictures.
 */
#include "imaging/mpf.h"

namespace tessarind::imaging {

using namespace std::string_view_literals;

bool isMpfSegment(const JpegSegment& s) { return isAppSegment(s, kJpegAPP2, kMpfSignature); }

std::optional<std::vector<MpEntry>> parseMpf(std::string_view payload) {
  if (!payload.starts_with(kMpfSignature)) return std::nullopt;
  const std::string_view t = payload.substr(kMpfSignature.size());
  if (t.size() < 8) return std::nullopt;
  bool big = false;
  if (t.substr(0, 4) == "MM\0*"sv) {
    big = true;
  } else if (t.substr(0, 4) != "II*\0"sv) {
    return std::nullopt;
  }
  auto u16 = [&](std::size_t i) {
    return big ? readBE16(t, i) : std::uint32_t{byteAt(t, i + 1)} << 8 | byteAt(t, i);
  };
  auto u32 = [&](std::size_t i) {
    return big ? u16(i) << 16 | u16(i + 2) : u16(i + 2) << 16 | u16(i);
  };
  const std::uint32_t ifd = u32(4);
  // The IFD offset must lie inside t and leave room for the 2-byte entry count before it is read.
  if (ifd > t.size() || t.size() - ifd < 2) return std::nullopt;
  const std::size_t count = u16(ifd);
  // Dividing keeps the check from overflowing: 30 bytes after the count allow at most 2 entries.
  if (count > (t.size() - ifd - 2) / 12) return std::nullopt;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t e = ifd + 2 + 12 * i;
    if (u16(e) != 0xB002) continue;  // MPEntry
    const std::uint32_t bytes = u32(e + 4);
    const std::uint32_t at = u32(e + 8);
    // The records must be whole 16-byte entries inside t; comparing with t.size() - at avoids
    // overflowing at + bytes.
    if (bytes % 16 != 0 || at > t.size() || bytes > t.size() - at) return std::nullopt;
    std::vector<MpEntry> entries(bytes / 16);
    for (std::size_t k = 0; k < entries.size(); ++k) {
      const std::size_t p = at + 16 * k;
      entries[k] = {u32(p), u32(p + 4), u32(p + 8)};
    }
    return entries;
  }
  return std::nullopt;
}

std::string mpfSegment(std::size_t mpfAt, std::uint32_t primarySize, std::uint32_t gainmapSize) {
  std::string p(kMpfSignature);
  p += "MM\0*"sv;
  appendBE32(p, 8);       // index IFD, from the byte-order mark
  appendBE16(p, 3);       // entries
  appendBE16(p, 0xB000);  // MPFVersion: UNDEFINED, 4 bytes, "0100"
  appendBE16(p, 7);
  appendBE32(p, 4);
  p += "0100";
  appendBE16(p, 0xB001);  // NumberOfImages: LONG, 1, 2
  appendBE16(p, 4);
  appendBE32(p, 1);
  appendBE32(p, 2);
  // 50 is 8 header bytes, 2 for the count, 3 entries of 12 and 4 for the next-IFD link.
  appendBE16(p, 0xB002);  // MPEntry: UNDEFINED, 32 bytes at 50
  appendBE16(p, 7);
  appendBE32(p, 32);
  appendBE32(p, 50);
  appendBE32(p, 0);           // no attribute IFD
  appendBE32(p, 0x00030000);  // baseline primary
  appendBE32(p, primarySize);
  appendBE32(p, 0);  // the primary starts the file
  appendBE32(p, 0);  // two dependent-image numbers
  appendBE32(p, 0);
  appendBE32(p, gainmapSize);
  // The gain map starts at file offset primarySize, and offsets count from the byte-order mark at
  // mpfAt + 8. For example, mpfAt 2 and primarySize 1000 give 990.
  appendBE32(p, static_cast<std::uint32_t>(primarySize - (mpfAt + 8)));
  appendBE32(p, 0);
  return jpegSegment(kJpegAPP2, p);
}

}  // namespace tessarind::imaging
