/*
 * Walks the marker segments of a JPEG without reading past its bytes, and writes segments.
 * readMarker finds each marker after any fill bytes, and walkJpeg, from the header, reads the
 * lengths. jpegHeader stops at the first SOS, while jpegLength goes on through each scan's
 * entropy-coded data with endOfScan until it reaches EOI.
 */
#include "imaging/jpeg_segments.h"

namespace tessarind::imaging {

namespace jpeg_walk {

std::optional<Marker> readMarker(std::string_view b, std::size_t at) {
  if (at >= b.size() || byteAt(b, at) != 0xFF) return std::nullopt;
  while (at < b.size() && byteAt(b, at) == 0xFF) ++at;
  // Here 00 after FF is a stuffed zero, not a marker. The ff field is at-1, the last fill byte, so
  // that offset always points at an FF.
  if (at >= b.size() || byteAt(b, at) == 0x00) return std::nullopt;
  return Marker{byteAt(b, at), at - 1, at + 1};
}

std::size_t endOfScan(std::string_view b, std::size_t at) {
  for (;;) {
    const std::size_t ff = b.find('\xFF', at);
    if (ff == std::string_view::npos || ff + 1 >= b.size()) return std::string_view::npos;
    const std::uint8_t next = byteAt(b, ff + 1);
    // FF 00 and restart markers belong to the entropy-coded data, so scanning resumes after them.
    if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
      at = ff + 2;  // stuffed byte or restart marker
    } else if (next == 0xFF) {
      // The second FF may itself begin the marker, so scanning resumes on it.
      at = ff + 1;  // fill byte before a marker
    } else {
      return ff;
    }
  }
}

}  // namespace jpeg_walk

std::optional<std::vector<JpegSegment>> jpegHeader(std::string_view jpeg) {
  std::vector<JpegSegment> segments;
  // The collected payloads are views into jpeg and are valid only while those bytes live.
  if (!walkJpeg(jpeg, false, [&segments](const JpegSegment& s) { segments.push_back(s); }))
    return std::nullopt;
  return segments;
}

std::optional<std::size_t> jpegLength(std::string_view jpeg) {
  return walkJpeg(jpeg, true, [](const JpegSegment&) {});
}

bool startsJpeg(std::string_view b) {
  // The third byte must begin the next marker, which filters out data that merely starts with FF
  // D8.
  return b.size() >= 3 && byteAt(b, 0) == 0xFF && byteAt(b, 1) == kJpegSOI && byteAt(b, 2) == 0xFF;
}

bool isAppSegment(const JpegSegment& s, std::uint8_t marker, std::string_view signature) {
  return s.marker == marker && s.payload.starts_with(signature);
}

void appendBE16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
  s.push_back(static_cast<char>(v & 0xFF));
}

void appendBE32(std::string& s, std::uint32_t v) {
  appendBE16(s, v >> 16);
  appendBE16(s, v & 0xFFFF);
}

std::string jpegSegment(std::uint8_t marker, std::string_view payload) {
  std::string s;
  s.reserve(payload.size() + 4);
  s.push_back('\xFF');
  s.push_back(static_cast<char>(marker));
  // The length field counts its own two bytes: a 10-byte payload is written as length 12.
  appendBE16(s, static_cast<std::uint32_t>(payload.size() + 2));
  s.append(payload);
  return s;
}

}  // namespace tessarind::imaging
