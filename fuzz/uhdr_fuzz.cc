// Fuzzes the UltraHDR container layer with hostile bytes.
//
// An input is a whole file, unless its first byte is 'X' or 'I': then the rest
// is the XMP packet ('X') or the ISO block after its namespace ('I') of a gain
// map inside a fixed, otherwise valid file, which reaches the metadata parsers
// far more often than mutated files do.
//
// With UHDR_FUZZ_DUMP=FILE set, each input is also written to FILE as the
// whole file read (a short form expanded), for storing as a regression case.
//
// Beyond "no crash, no read outside the input", it checks what the layer
// promises: a gain map found is a whole JPEG with valid metadata that the
// writer takes, and writing it again gives a file the reader accepts with the
// same values, from its ISO block and from its XMP alone.

#include <vips/vips.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "imaging/image_ref.h"
#include "imaging/jpeg_segments.h"
#include "imaging/uhdr.h"
#include "imaging/vips_owners.h"

namespace {

using namespace tessarind::imaging;

std::string* primary = nullptr;
std::string* gainmap = nullptr;
const char* dump = nullptr;  // UHDR_FUZZ_DUMP

std::string EncodeJpeg(int width, int height, int bands) {
  VipsImage* black = nullptr;
  if (vips_black(&black, width, height, "bands", bands, nullptr)) std::abort();
  const ImageRef image = ImageRef::Adopt(black);
  void* buf = nullptr;
  size_t len = 0;
  if (vips_jpegsave_buffer(image.get(), &buf, &len, "strip", TRUE, nullptr)) std::abort();
  const GPtr<void> saved(buf);
  return std::string(static_cast<const char*>(saved.get()), len);
}

std::string Segment(int marker, std::string_view payload) {
  const std::size_t length = payload.size() + 2;
  std::string s = {'\xFF', static_cast<char>(marker), static_cast<char>(length >> 8),
                   static_cast<char>(length & 0xFF)};
  return s.append(payload);
}

// The fixed file around a fuzzed metadata block: a primary that signals a
// gain map (ISO version block, no MPF), then the gain map.
std::string Wrap(int marker, std::string_view signature, std::string_view block) {
  block = block.substr(0, 65533 - signature.size());
  std::string file = "\xFF\xD8";
  file += Segment(0xE2, std::string("urn:iso:std:iso:ts:21496:-1\0\0\0\0\0", 32));
  file.append(*primary, 2);
  file += "\xFF\xD8";
  file += Segment(marker, std::string(signature) + std::string(block));
  file.append(*gainmap, 2);
  return file;
}

// Equal but for rounding: ISO fractions resolve no finer than 1 / (2^32 - 1).
bool Close(double a, double b) {
  return std::fabs(a - b) <= 1e-6 * std::fmax(std::fabs(a), std::fabs(b)) + 1e-9;
}

bool Same(const UhdrMetadata& a, const UhdrMetadata& b) {
  for (int c = 0; c < 3; ++c) {
    if (!Close(a.maxContentBoost[c], b.maxContentBoost[c]) ||
        !Close(a.minContentBoost[c], b.minContentBoost[c]) || !Close(a.gamma[c], b.gamma[c]) ||
        !Close(a.offsetSdr[c], b.offsetSdr[c]) || !Close(a.offsetHdr[c], b.offsetHdr[c]))
      return false;
  }
  return Close(a.hdrCapacityMin, b.hdrCapacityMin) && Close(a.hdrCapacityMax, b.hdrCapacityMax);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (VIPS_INIT("uhdr_fuzz")) std::abort();
  primary = new std::string(EncodeJpeg(16, 16, 3));
  gainmap = new std::string(EncodeJpeg(8, 8, 1));
  dump = std::getenv("UHDR_FUZZ_DUMP");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string wrapped;
  if (!input.empty() && input[0] == 'X') {
    wrapped = Wrap(0xE1, std::string_view("http://ns.adobe.com/xap/1.0/\0", 29), input.substr(1));
    input = wrapped;
  } else if (!input.empty() && input[0] == 'I') {
    wrapped = Wrap(0xE2, std::string_view("urn:iso:std:iso:ts:21496:-1\0", 28), input.substr(1));
    input = wrapped;
  }

  if (dump) std::ofstream(dump, std::ios::binary) << input;

  (void)keepOnlyIcc(input);
  const auto found = readUhdr(input);
  if (!found) return 0;
  if (!validUhdrMetadata(found->metadata) || found->data.size() > input.size() ||
      jpegLength(found->data) != found->data.size())
    __builtin_trap();

  const auto written = assembleUhdr(input, found->data, found->metadata);
  if (!written) __builtin_trap();
  const auto again = readUhdr(*written);
  if (!again || again->primaryWidth != found->primaryWidth ||
      again->primaryHeight != found->primaryHeight || !Same(again->metadata, found->metadata) ||
      again->metadata.useBaseCg != (found->metadata.useBaseCg != 0))
    __builtin_trap();
  if (!found->metadata.useBaseCg) return 0;  // no XMP written

  // The same file less the gain map's ISO block.
  const std::size_t primaryEnd = jpegLength(*written).value_or(0);
  const auto header = jpegHeader(std::string_view(*written).substr(primaryEnd));
  if (!header || header->size() < 3 || header->at(2).marker != 0xE2) __builtin_trap();
  std::string xmpOnly = *written;
  xmpOnly.erase(primaryEnd + header->at(2).offset, header->at(2).end - header->at(2).offset);
  const auto fromXmp = readUhdr(xmpOnly);
  if (!fromXmp || !Same(fromXmp->metadata, found->metadata)) __builtin_trap();
  return 0;
}
