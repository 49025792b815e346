#pragma once

// The marker segments of a JPEG, as the UltraHDR reader and writer see them:
// a walk of any bytes that never reads outside them, and the writing of whole
// segments.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarind::imaging {

inline constexpr std::uint8_t kJpegSOI = 0xD8;
inline constexpr std::uint8_t kJpegEOI = 0xD9;
inline constexpr std::uint8_t kJpegSOS = 0xDA;
inline constexpr std::uint8_t kJpegAPP0 = 0xE0;
inline constexpr std::uint8_t kJpegAPP1 = 0xE1;
inline constexpr std::uint8_t kJpegAPP2 = 0xE2;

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

// FF D8 FF: the start of a JPEG.
bool startsJpeg(std::string_view b);

// An APPn signature as it starts a payload: `text` and its terminating NUL.
template <std::size_t N>
constexpr std::string_view appSignature(const char (&text)[N]) {
  return {text, N};
}

// An APPn segment `marker` whose payload starts with `signature`.
bool isAppSegment(const JpegSegment& s, std::uint8_t marker, std::string_view signature);

// Big-endian reads (the caller checks the bounds) and writes.
inline std::uint8_t byteAt(std::string_view b, std::size_t i) {
  return static_cast<std::uint8_t>(b[i]);
}
inline std::uint32_t readBE16(std::string_view b, std::size_t i) {
  return std::uint32_t{byteAt(b, i)} << 8 | byteAt(b, i + 1);
}
void appendBE16(std::string& s, std::uint32_t v);
void appendBE32(std::string& s, std::uint32_t v);

// A whole segment: marker, length, `payload` (at most 65533 bytes).
std::string jpegSegment(std::uint8_t marker, std::string_view payload);

// ---- the walk, for any visitor ----

namespace jpeg_walk {

// A marker read by readMarker.
struct Marker {
  std::uint8_t code = 0;
  std::size_t ff = 0;   // the offset of the FF right before the marker byte
  std::size_t end = 0;  // the offset just past the marker byte
};

// Reads the marker at `at`, after any FF fill bytes; nullopt when there is
// none (or it is 00).
std::optional<Marker> readMarker(std::string_view b, std::size_t at);

// From just after an SOS segment: the offset of the FF of the marker that ends
// the entropy-coded data, or npos when the bytes end first.
std::size_t endOfScan(std::string_view b, std::size_t at);

}  // namespace jpeg_walk

// Walks the JPEG at b[0] as jpegHeader (`whole` false) or jpegLength (`whole`
// true) do, handing each segment to `visit` as it goes: nothing is kept, so a
// file of many tiny segments costs no memory. Returns the offset just past
// where it stopped, or nullopt where those two fail.
template <class Visit>
std::optional<std::size_t> walkJpeg(std::string_view b, bool whole, Visit&& visit) {
  if (b.size() < 2 || byteAt(b, 0) != 0xFF || byteAt(b, 1) != kJpegSOI) return std::nullopt;
  visit(JpegSegment{0, kJpegSOI, {}, 2});
  std::size_t at = 2;
  for (;;) {
    const auto read = jpeg_walk::readMarker(b, at);
    if (!read) return std::nullopt;
    const std::uint8_t marker = read->code;
    const std::size_t ff = read->ff;
    at = read->end;
    if (marker == kJpegEOI) {
      if (!whole) return std::nullopt;
      return at;
    }
    if (marker == kJpegSOI) return std::nullopt;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // TEM, RSTn: no length
      visit(JpegSegment{ff, marker, {}, at});
      continue;
    }
    if (b.size() - at < 2) return std::nullopt;
    const std::size_t length = readBE16(b, at);
    if (length < 2 || length > b.size() - at) return std::nullopt;
    visit(JpegSegment{ff, marker, b.substr(at + 2, length - 2), at + length});
    at += length;
    if (marker != kJpegSOS) continue;
    if (!whole) return at;
    at = jpeg_walk::endOfScan(b, at);
    if (at == std::string_view::npos) return std::nullopt;
  }
}

}  // namespace tessarind::imaging
