/*
 * Tests readUhdr, assembleUhdr, validUhdrMetadata and keepOnlyIcc against JPEG files built byte by
 * byte: APPn segments, ISO gain-map blocks, hdrgm XMP packets and MPF-indexed composites from
 * Composed::Build. Label, Labels and Find turn jpegHeader's segment list into names, so expected
 * layouts compare as string vectors. Split cuts a file at the length jpegLength gives for the
 * primary; most writer checks work on those two parts. CheckReadCases runs the malformed-file
 * tables: each file must give exactly the expected metadata or nothing, and any returned gain map
 * must be a whole JPEG found in the input.
 */
#include "imaging/uhdr.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iomanip>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/jpeg_segments.h"
#include "support/exiftool.h"
#include "support/files.h"
#include "support/fixtures.h"

namespace tessarind::imaging {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using testing::Decode;
using testing::Encode;
using testing::ExifNumber;
using testing::ExifTool;
using testing::Fixture;
using testing::Jpeg;
using testing::Pattern;
using testing::ReadFile;

// The sv suffix keeps the trailing NUL in the view; a plain literal would stop at it, and segment
// payloads would be one byte short.
constexpr std::string_view kXmpSig = "http://ns.adobe.com/xap/1.0/\0"sv;
constexpr std::string_view kIsoSig = "urn:iso:std:iso:ts:21496:-1\0"sv;
// NaN and infinity feed the metadata cases that validUhdrMetadata and assembleUhdr must refuse.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- fixtures ----

// A libvips JPEG that carries Exif (libvips writes it whenever it does not
// strip), `xmp`, an ICC profile of at least `iccBytes` bytes and IPTC.
std::string JpegWithMetadata(int width, int height, const std::string& xmp,
                             std::size_t iccBytes = 3000, const std::string& options = "") {
  ImageRef pattern = Pattern(width, height, 3);
  ImageRef image = testing::Copy(pattern.get());
  // libvips writes only a profile that fits the image: libvips's sRGB one,
  // padded (header size field included) to the size wanted.
  std::string icc = testing::BuiltinProfile("srgb");
  // Padding only grows the profile; a request smaller than the sRGB one keeps its real size.
  if (iccBytes > icc.size()) icc.resize(iccBytes, '\0');
  // Writes the profile size big-endian into its first four bytes. For example, 150000 is 0x249F0,
  // written as 00 02 49 F0.
  for (int i = 0; i < 4; ++i) icc[i] = static_cast<char>(icc.size() >> (24 - 8 * i));
  vips_image_set_blob_copy(image.get(), VIPS_META_ICC_NAME, icc.data(), icc.size());
  vips_image_set_blob_copy(image.get(), VIPS_META_XMP_NAME, xmp.data(), xmp.size());
  // The s suffix keeps the embedded NULs; "\000" ends its octal escape before the "8". libvips
  // writes this blob as the APP13 segment that the layout tables expect.
  const std::string iptc = "Photoshop 3.0\0008BIM\004\004\0\0\0\0\0\0"s;
  vips_image_set_blob_copy(image.get(), VIPS_META_IPTC_NAME, iptc.data(), iptc.size());
  // Options use libvips's bracket syntax, so "interlace" gives ".jpg[interlace]" and an empty
  // string gives ".jpg[]".
  return Encode(image.get(), ".jpg[" + options + "]");
}

// A stale primary XMP as an earlier gain-map writer leaves it.
const std::string kStaleXmp =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
    "xmlns:hdrgm=\"http://ns.adobe.com/hdr-gain-map/1.0/\" "
    "xmlns:Container=\"http://ns.google.com/photos/1.0/container/\" "
    "hdrgm:Version=\"1.0\"/></rdf:RDF></x:xmpmeta>";
// Holds no hdrgm namespace. The layout cases show the writer keeps it only when it writes no
// gain-map XMP of its own.
const std::string kUserXmp =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
    "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" dc:format=\"image/jpeg\"/></rdf:RDF>"
    "</x:xmpmeta>";

// Single-channel values that ISO fractions hold exactly.
UhdrMetadata Flat() {
  // The boosts 4 and 0.5 are 2^2 and 2^-1. Their log2 values 2 and -1, and the capacities' log2
  // values 0 and 2, are whole numbers in kFlatWords and kFlatAttrs.
  UhdrMetadata m;
  m.maxContentBoost = {4, 4, 4};
  m.minContentBoost = {0.5, 0.5, 0.5};
  m.hdrCapacityMin = 1;
  m.hdrCapacityMax = 4;
  return m;  // gamma 1, offsets 1/64, use-base-cg 1
}

// Per-channel values as a raw converter writes them.
UhdrMetadata PerChannel() {
  UhdrMetadata m;
  // These values are not exact fractions, so round trips through them are compared within a
  // tolerance.
  m.maxContentBoost = {2.42364265, 2.42368633, 2.42497353};
  m.minContentBoost = {0.836880188, 0.834298178, 0.823428906};
  m.gamma = {0.953784, 0.941095, 0.919422};
  m.hdrCapacityMin = 1;
  m.hdrCapacityMax = 2.46228883;
  return m;
}

// Copies the metadata before editing it, so table rows can derive variants from Flat() inline.
UhdrMetadata Changed(UhdrMetadata m, const std::function<void(UhdrMetadata&)>& edit) {
  edit(m);
  return m;
}

// Equal within `rel` of the larger value, plus `abs`.
::testing::AssertionResult MetadataNear(const UhdrMetadata& got, const UhdrMetadata& want,
                                        double rel = 1e-6, double abs = 0) {
  // With rel 1e-6, 4 against 4.000003 passes: the difference 3e-6 is at most 4.000003e-6. With abs
  // 0, a zero against any nonzero value fails, and NaN fails every comparison.
  auto near = [rel, abs](double a, double b) {
    return std::fabs(a - b) <= rel * std::fmax(std::fabs(a), std::fabs(b)) + abs;
  };
  // Returns the first channel that differs, printed with 17 significant digits so that the doubles
  // print exactly; an empty string means all three match.
  auto check = [&](const char* name, const std::array<double, 3>& a,
                   const std::array<double, 3>& b) -> std::string {
    for (int i = 0; i < 3; ++i)
      if (!near(a[i], b[i]))
        return (std::ostringstream()
                << std::setprecision(17) << name << "[" << i << "] " << a[i] << " != " << b[i])
            .str();
    return "";
  };
  // The initializer list evaluates all five checks, then the loop reports the first field with a
  // difference.
  for (const std::string& miss :
       {check("maxContentBoost", got.maxContentBoost, want.maxContentBoost),
        check("minContentBoost", got.minContentBoost, want.minContentBoost),
        check("gamma", got.gamma, want.gamma), check("offsetSdr", got.offsetSdr, want.offsetSdr),
        check("offsetHdr", got.offsetHdr, want.offsetHdr)}) {
    if (!miss.empty()) return ::testing::AssertionFailure() << miss;
  }
  if (!near(got.hdrCapacityMin, want.hdrCapacityMin) ||
      !near(got.hdrCapacityMax, want.hdrCapacityMax))
    return ::testing::AssertionFailure()
           << "capacity " << got.hdrCapacityMin << "/" << got.hdrCapacityMax
           << " != " << want.hdrCapacityMin << "/" << want.hdrCapacityMax;
  // useBaseCg is a flag, so it is compared exactly, not within a tolerance.
  if (got.useBaseCg != want.useBaseCg)
    return ::testing::AssertionFailure() << "useBaseCg " << got.useBaseCg;
  return ::testing::AssertionSuccess();
}

// ---- looking at JPEG structure ----

std::uint32_t BE(std::string_view b, std::size_t at, int bytes = 4) {
  // Reads `bytes` bytes big-endian from `at`; the caller keeps at + bytes within b. For example,
  // 00 00 00 20 gives 32.
  std::uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<std::uint8_t>(b[at + i]);
  return v;
}

// A name for a header segment: the signature of an APPn, else the marker.
std::string Label(const JpegSegment& s) {
  // Each signature includes its NUL, so only a payload whose identifier ends there matches; the
  // first match in this order wins.
  static constexpr std::pair<std::string_view, std::string_view> kSignatures[] = {
      {"http://ns.adobe.com/xap/1.0/\0"sv, "XMP"},
      {"http://ns.adobe.com/xmp/extension/\0"sv, "XMPext"},
      {"urn:iso:std:iso:ts:21496:-1\0"sv, "ISO"},
      {"MPF\0"sv, "MPF"},
      {"ICC_PROFILE\0"sv, "ICC"},
      {"Exif\0\0"sv, "Exif"},
      {"JFIF\0"sv, "JFIF"},
  };
  // 0xE0 to 0xEF are APP0 to APP15. An APPn with no known signature is named by its number, so the
  // IPTC block at 0xED shows as "APP13".
  if (s.marker >= 0xE0 && s.marker <= 0xEF) {
    for (const auto& [sig, name] : kSignatures)
      if (s.payload.starts_with(sig)) return std::string(name);
    return "APP" + std::to_string(s.marker - 0xE0);
  }
  switch (s.marker) {
    case 0xD8: return "SOI";
    case 0xDA: return "SOS";
    case 0xDB: return "DQT";
    case 0xC4: return "DHT";
    case 0xDD: return "DRI";
    case 0xFE: return "COM";
    // Other markers are named by decimal value; SOF0, 0xC0, becomes "M192".
    default: return "M" + std::to_string(s.marker);
  }
}

std::vector<std::string> Labels(std::string_view jpeg) {
  std::vector<std::string> out;
  // An unparseable header gives an empty list, so a comparison with an expected layout fails
  // rather than throws.
  for (const JpegSegment& s : jpegHeader(jpeg).value_or(std::vector<JpegSegment>{}))
    out.push_back(Label(s));
  return out;
}

std::vector<JpegSegment> Find(std::string_view jpeg, std::string_view label) {
  std::vector<JpegSegment> out;
  for (const JpegSegment& s : jpegHeader(jpeg).value_or(std::vector<JpegSegment>{}))
    if (Label(s) == label) out.push_back(s);
  return out;
}

// `jpeg` with `segment` right after its first segment labelled `label`.
std::string Inserted(std::string jpeg, std::string_view label, const std::string& segment) {
  // at(0) throws when no segment has the label, which fails the test; s.end is the offset just
  // past that segment.
  const JpegSegment s = Find(jpeg, label).at(0);
  jpeg.insert(s.end, segment);
  return jpeg;
}

// Our output split at the primary's EOI.
struct Parts {
  std::string_view primary, secondary;
};
Parts Split(std::string_view file) {
  // Without a parseable primary length, the whole file counts as primary and the secondary is
  // empty.
  const std::size_t p = jpegLength(file).value_or(file.size());
  return {file.substr(0, p), file.substr(p)};
}

// Our output less the gain map's ISO block, so that its XMP is what counts.
std::string WithoutGainmapIso(std::string file) {
  // Secondary offsets start at the secondary's first byte, so the primary's size is added to erase
  // the segment at its place in the whole file.
  const Parts parts = Split(file);
  const JpegSegment iso = Find(parts.secondary, "ISO").at(0);
  file.erase(parts.primary.size() + iso.offset, iso.end - iso.offset);
  return file;
}

// A whole segment.
std::string App(int marker, std::string_view payload) {
  // The two-byte big-endian length counts itself but not the marker: a 30-byte payload gives
  // length 0x0020.
  std::string s = {'\xFF', static_cast<char>(marker), static_cast<char>((payload.size() + 2) >> 8),
                   static_cast<char>((payload.size() + 2) & 0xFF)};
  return s.append(payload);
}

void PutBE(std::string& s, std::uint32_t v, int bytes = 4) {
  // Appends the low `bytes` bytes of v, most significant first; PutBE(s, 1, 2) appends 00 01.
  for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// An ISO block (after its namespace) of 32-bit `words` after the version and
// flags.
std::string IsoBlock(std::uint8_t flags, const std::vector<std::uint32_t>& words,
                     std::uint16_t minimumVersion = 0) {
  // Layout: a 2-byte minimum version, a 2-byte writer version of 0, one flag byte, then the words.
  // In these tests, flags 0x40 mean one record using the base colour space, 0x00 one record
  // without it, 0xC0 three records, 0x48 a common denominator, and 0x44 an HDR base.
  std::string b;
  PutBE(b, minimumVersion, 2);
  PutBE(b, 0, 2);
  b.push_back(static_cast<char>(flags));
  for (std::uint32_t w : words) PutBE(b, w);
  return b;
}
// Flat() as one record: headrooms 0/1 and 2/1, then min -1/1, max 2/1,
// gamma 1/1, offsets 1/64.
const std::vector<std::uint32_t> kFlatWords = {0, 1, 2, 1, 0xFFFFFFFFu, 1, 2,
                                               1, 1, 1, 1, 64,          1, 64};

// A gain-map picture: SOI, an XMP packet and an ISO block (each left out when
// empty), then the segments and scan of `jpeg`.
std::string Secondary(std::string_view jpeg, std::string_view xmp, std::string_view iso) {
  // The gain map's own SOI is dropped and replaced by a new one, so the added segments come before
  // its remaining segments and scan.
  std::string s = "\xFF\xD8";
  if (!xmp.empty()) s += App(0xE1, std::string(kXmpSig) + std::string(xmp));
  if (!iso.empty()) s += App(0xE2, std::string(kIsoSig) + std::string(iso));
  return s.append(jpeg.substr(2));
}

// hdrgm XMP whose rdf:Description has `attrs` and holds `children`.
std::string HdrgmXmp(std::string_view attrs, std::string_view children = "",
                     std::string_view prefix = "hdrgm",
                     std::string_view uri = "http://ns.adobe.com/hdr-gain-map/1.0/") {
  // The namespace is declared with the given prefix and URI, so tests can rename the prefix or
  // alter the URI while keeping the attributes.
  std::string x =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description rdf:about=\"\" "
      "xmlns:";
  x += prefix;
  x += "=\"";
  x += uri;
  x += "\" ";
  x += attrs;
  x += ">";
  x += children;
  x += "</rdf:Description></rdf:RDF></x:xmpmeta>";
  return x;
}
// Flat() in the attribute form.
const std::string kFlatAttrs =
    "hdrgm:Version=\"1.0\" hdrgm:GainMapMin=\"-1\" hdrgm:GainMapMax=\"2\" hdrgm:Gamma=\"1\" "
    "hdrgm:OffsetSDR=\"0.015625\" hdrgm:OffsetHDR=\"0.015625\" hdrgm:HDRCapacityMin=\"0\" "
    "hdrgm:HDRCapacityMax=\"2\"";

// An MP entry of a composed file: `picture` indexes the pictures after the
// primary (-1 = the primary); `offset` and `size` replace the true ones.
struct Entry {
  std::uint32_t attribute = 0;
  int picture = 0;
  // When unset, Build writes the true offset or size; when set, the value is written as given, to
  // make the index wrong on purpose.
  std::optional<std::uint32_t> offset, size;
};

// A file made of a plain primary JPEG with `segments` and (unless `mpf` is
// off) an MPF index right after its SOI, followed by `pictures`.
struct Composed {
  std::string primary;
  std::vector<std::string> pictures;
  std::vector<std::string> segments;
  bool mpf = true;
  // Chooses the TIFF byte order of the MPF block, "MM" for big-endian and "II" for little-endian;
  // every multi-byte field follows it.
  bool bigEndian = true;
  std::vector<std::string> after;  // whole segments right after the MPF
  // By default there is one entry for the primary and one for pictures[0].
  std::vector<Entry> entries = {{0x030000, -1}, {0, 0}};
  std::uint32_t entryBytes = 0;  // the MPEntry byte count; 0 = 16 per entry
  std::string Build() const;
};

// Offsets are computed before anything is written, because the MPF near the top records where the
// pictures after the primary start.
std::string Composed::Build() const {
  // Writes each field in the byte order chosen by bigEndian.
  auto put = [this](std::string& s, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      const int shift = 8 * (bigEndian ? bytes - 1 - i : i);
      s.push_back(static_cast<char>((v >> shift) & 0xFF));
    }
  };
  // m is where the MPF segment starts: 2 bytes of SOI plus the leading segments.
  std::size_t m = 2;
  for (const std::string& s : segments) m += s.size();
  // 58 bytes are marker and length (4), "MPF\0" (4), the TIFF header (8), the tag count (2), three
  // 12-byte tags (36) and the next-IFD offset (4); each entry adds 16. Two entries give 90.
  const std::size_t mpfSize = mpf ? 58 + 16 * entries.size() : 0;
  // p is where the first picture starts, which is also the primary's size. With no segments, two
  // entries and a 1000-byte primary: 2 + 90 + 998 = 1090.
  std::size_t p = m + mpfSize + primary.size() - 2;
  for (const std::string& s : after) p += s.size();
  std::vector<std::size_t> at;
  std::size_t pos = p;
  // at holds each picture's absolute start; pos ends just past the last picture.
  for (const std::string& pic : pictures) {
    at.push_back(pos);
    pos += pic.size();
  }
  std::string out = "\xFF\xD8";
  for (const std::string& s : segments) out += s;
  if (mpf) {
    std::string t = bigEndian ? "MM\0*"s : "II*\0"s;
    // The index IFD starts right after the 8-byte header.
    put(t, 8, 4);  // index IFD
    put(t, 3, 2);  // tags
    auto tag = [&](std::uint32_t id, std::uint32_t type, std::uint32_t count) {
      put(t, id, 2);
      put(t, type, 2);
      put(t, count, 4);
    };
    // The version tag's 4 bytes fit in its value field, so "0100" follows inline.
    tag(0xB000, 7, 4);
    t += "0100";
    tag(0xB001, 4, 1);
    put(t, static_cast<std::uint32_t>(entries.size()), 4);
    // entryBytes lets a case declare a count that does not match the real entries.
    tag(0xB002, 7, entryBytes ? entryBytes : static_cast<std::uint32_t>(16 * entries.size()));
    // 50 is 8 (header) + 2 (count) + 36 (tags) + 4 (next IFD), counted from the byte-order mark.
    put(t, 50, 4);  // where the entries are
    put(t, 0, 4);   // no attribute IFD
    for (const Entry& e : entries) {
      // A picture that is missing: where it would be, 0 bytes.
      std::size_t size = p, offset = 0;
      // Offsets count from the byte-order mark at m + 8. An index past the pictures points at pos,
      // the end of the file, with size 0; the primary entry keeps size p and offset 0.
      if (e.picture >= 0) {
        const auto i = static_cast<std::size_t>(e.picture);
        size = i < pictures.size() ? pictures[i].size() : 0;
        offset = (i < pictures.size() ? at[i] : pos) - (m + 8);
      }
      put(t, e.attribute, 4);
      put(t, e.size.value_or(static_cast<std::uint32_t>(size)), 4);
      put(t, e.offset.value_or(static_cast<std::uint32_t>(offset)), 4);
      // The last 4 bytes of each 16-byte entry are zero.
      put(t, 0, 4);
    }
    out += App(0xE2, "MPF\0"s + t);
  }
  for (const std::string& s : after) out += s;
  // The primary's own SOI was already written first, so only the rest of the primary is appended,
  // after the MPF and the `after` segments.
  out.append(primary, 2);
  for (const std::string& pic : pictures) out += pic;
  return out;
}

// ---- the samples ----

TEST(UhdrReadTest, SamplesGiveTheirGainMapAndMetadata) {
  struct Sample {
    std::string file;
    std::int64_t width, height;
    std::size_t start, end;  // of the gain map
    int gainmapBands;
    UhdrMetadata metadata;
  };
  // clang-format off
  const Sample kSamplesTable[] = {
      {"red-ultrahdr.jpeg", 200, 100, 2881, 5690, 3,
       {{7.85157417, 5.31341967e-05, 5.31341967e-05},     // max boost
        {0.130127557, 4.95759454e-05, 4.95759454e-05},   // min boost
        {1, 1, 1},                                       // gamma
        {1.00000001e-07, 1.00000001e-07, 1.00000001e-07},  // offsets
        {1.00000001e-07, 1.00000001e-07, 1.00000001e-07},
        1, 4.92610855, 0}},                              // capacities, use-base-cg
      {"paris_exif_xmp_gainmap_littleendian.jpg", 403, 302, 33487, 47579, 1,
       {{11.3137085, 12.1257325, 12.9960383},
        {1, 1, 1},
        {1, 1, 1},
        {0, 0, 0},
        {0, 0, 0},
        1, 11.3137085, 1}},
      {"seine_sdr_gainmap_srgb.jpg", 400, 300, 114562, 142972, 3,
       {{2.42364265, 2.42368633, 2.42497353},
        {0.836880188, 0.834298178, 0.823428906},
        {0.953784, 0.941095, 0.919422},
        {0.015625, 0.015625, 0.015625},
        {0.015625, 0.015625, 0.015625},
        1, 2.46228883, 1}},
  };
  // clang-format on
  for (const Sample& s : kSamplesTable) {
    SCOPED_TRACE(s.file);
    const std::string bytes = Fixture("uhdr/" + s.file);
    // The file's size equals the end of the gain map, so the gain map is the last thing in each
    // sample.
    ASSERT_EQ(bytes.size(), s.end);
    const auto g = readUhdr(bytes);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->primaryWidth, s.width);
    EXPECT_EQ(g->primaryHeight, s.height);
    // The reader returns the gain map as the exact byte range of the file, not a re-encoding.
    EXPECT_EQ(g->data, bytes.substr(s.start, s.end - s.start));
    EXPECT_TRUE(MetadataNear(g->metadata, s.metadata));
    ImageRef gainmap = Decode(g->data);
    ASSERT_TRUE(gainmap);
    // A gain map can have one band or three; the sample from a little-endian index has one.
    EXPECT_EQ(vips_image_get_bands(gainmap.get()), s.gainmapBands);
  }
}

TEST(UhdrReadTest, JpegsWithoutAGainMapSignalGiveNone) {
  const std::string plain = Jpeg(40, 30, 3, "strip");
  // A real gain map with an ISO block, appended to a plain primary that carries no MPF or signal
  // of its own.
  const std::string gainmap = Secondary(Jpeg(20, 15, 1, "strip"), "", IsoBlock(0x40, kFlatWords));
  const struct {
    const char* name;
    std::string bytes;
  } kCases[] = {
      {"plain", plain},
      {"with user XMP", JpegWithMetadata(40, 30, kUserXmp)},
      {"trailing bytes", plain + "trailing bytes"},
      // Readers that honour the format look for the signal; we do not scan
      // the rest of a plain JPEG.
      {"gain map appended without a signal", plain + gainmap},
      {"empty", ""},
      {"not a JPEG", "GIF89a"},
      {"SOI only", "\xFF\xD8\xFF"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(readUhdr(c.bytes));
  }
}

// ---- writing ----

TEST(UhdrAssembleTest, RoundTripsThroughTheReaderAndLibvips) {
  // The same primary goes into both cases, so only the gain map and metadata differ.
  const std::string primary = Jpeg(64, 48, 3, "Q=75,optimize_coding,strip");
  const struct {
    const char* name;
    std::string gainmap;
    UhdrMetadata metadata;
  } kCases[] = {
      {"flat, grey gain map", Jpeg(32, 24, 1, "Q=90,strip"), Flat()},
      {"per channel, colour gain map", Jpeg(32, 24, 3, "Q=90,subsample_mode=off,strip"),
       PerChannel()},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Assembling twice must give identical bytes: the output depends only on its inputs.
    auto out = assembleUhdr(primary, c.gainmap, c.metadata);
    ASSERT_TRUE(out) << out.error().message();
    auto again = assembleUhdr(primary, c.gainmap, c.metadata);
    ASSERT_TRUE(again);
    EXPECT_EQ(*out, *again);

    const Parts parts = Split(*out);
    const auto g = readUhdr(*out);
    ASSERT_TRUE(g);
    // Values pass through ISO fractions, hence the 1e-9 relative tolerance.
    EXPECT_TRUE(MetadataNear(g->metadata, c.metadata, 1e-9));
    EXPECT_EQ(g->data, parts.secondary);
    EXPECT_EQ(g->primaryWidth, 64);
    EXPECT_EQ(g->primaryHeight, 48);
    // The secondary is the gain map's own segments and scan behind our two.
    std::vector<std::string> want = {"SOI", "XMP", "ISO"};
    const std::vector<std::string> own = Labels(c.gainmap);
    // begin() + 1 skips the gain map's SOI, which the secondary replaces with its own.
    want.insert(want.end(), own.begin() + 1, own.end());
    EXPECT_EQ(Labels(parts.secondary), want);
    // From the gain map's last header segment to its end, the bytes are kept unchanged.
    EXPECT_TRUE(parts.secondary.ends_with(
        std::string_view(c.gainmap).substr(jpegHeader(c.gainmap)->back().offset)));

    // libvips decodes both pictures.
    ImageRef base = Decode(*out);
    ASSERT_TRUE(base);
    EXPECT_EQ(vips_image_get_width(base.get()), 64);
    EXPECT_TRUE(testing::ComputePixels(base.get()));
    ImageRef gm = Decode(g->data);
    ASSERT_TRUE(gm);
    EXPECT_EQ(vips_image_get_width(gm.get()), 32);
    EXPECT_TRUE(testing::ComputePixels(gm.get()));

    // Writing what was read gives the same file again: our blocks are
    // replaced, not added to, and the values survive their fractions.
    auto rewritten = assembleUhdr(*out, g->data, g->metadata);
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(*rewritten, *out);
  }
}

// The three values of a per-channel hdrgm property as exiftool reports it: a
// list of three, or one value for all.
std::array<double, 3> Channels(const nlohmann::json& value) {
  // A scalar applies to all three channels. A list of any other length gives zeros, which then
  // fail the comparison.
  if (!value.is_array()) return {ExifNumber(value), ExifNumber(value), ExifNumber(value)};
  if (value.size() != 3) return {};
  return {ExifNumber(value[0]), ExifNumber(value[1]), ExifNumber(value[2])};
}

// hdrgm XMP stores boosts and capacities as log2 values, so the expected values are converted
// before comparing.
std::array<double, 3> Log2(const std::array<double, 3>& v) {
  return {std::log2(v[0]), std::log2(v[1]), std::log2(v[2])};
}

// exiftool finds both pictures through the MPF index and reads the XMP of
// each: the primary's signal and directory, the gain map's hdrgm values. It
// cannot read the ISO block: our reader checks that both forms give the values.
TEST(UhdrAssembleTest, ExifToolReadsTheIndexAndBothXmpPackets) {
  // The primary carries the stale gain-map XMP, so the directory read back must be the new one.
  auto out =
      assembleUhdr(JpegWithMetadata(64, 48, kStaleXmp), Jpeg(32, 24, 3, "strip"), PerChannel());
  ASSERT_TRUE(out) << out.error().message();
  const Parts parts = Split(*out);
  EXPECT_TRUE(testing::MpfIndexMatches(*out));

  const auto primary = ExifTool(*out, {"-XMP:all"});
  ASSERT_TRUE(primary);
  EXPECT_EQ(ExifNumber(primary->value("XMP-hdrgm:Version", nlohmann::json())), 1.0) << *primary;
  const nlohmann::json directory = primary->value("XMP-Container:Directory", nlohmann::json());
  ASSERT_TRUE(directory.is_array() && directory.size() == 2) << *primary;
  EXPECT_EQ(directory[0]["Item"].value("Semantic", ""), "Primary");
  EXPECT_EQ(directory[1]["Item"].value("Semantic", ""), "GainMap");
  // The directory gives the gain map's length, which must be the secondary's size.
  EXPECT_EQ(ExifNumber(directory[1]["Item"].value("Length", nlohmann::json())),
            static_cast<double>(parts.secondary.size()));

  // exiftool extracts the second picture through the MPF index, which checks that the index points
  // at it.
  const auto extracted = testing::ExifToolBinary(*out, "MPImage2");
  ASSERT_TRUE(extracted);
  const auto gainmap = ExifTool(*extracted, {"-XMP-hdrgm:all"});
  ASSERT_TRUE(gainmap);
  auto tag = [&gainmap](const char* name) {
    return gainmap->value(std::string("XMP-hdrgm:") + name, nlohmann::json());
  };
  const UhdrMetadata want = PerChannel();
  EXPECT_EQ(ExifNumber(tag("Version")), 1.0) << *gainmap;
  const std::pair<const char*, std::array<double, 3>> kChannels[] = {
      {"GainMapMin", Log2(want.minContentBoost)},
      {"GainMapMax", Log2(want.maxContentBoost)},
      {"Gamma", want.gamma},
      {"OffsetSDR", want.offsetSdr},
      {"OffsetHDR", want.offsetHdr},
  };
  for (const auto& [name, values] : kChannels) {
    const std::array<double, 3> got = Channels(tag(name));
    for (std::size_t c = 0; c < 3; ++c)
      EXPECT_NEAR(got[c], values[c], 1e-12) << name << "[" << c << "]\n" << *gainmap;
  }
  EXPECT_NEAR(ExifNumber(tag("HDRCapacityMin")), std::log2(want.hdrCapacityMin), 1e-12);
  EXPECT_NEAR(ExifNumber(tag("HDRCapacityMax")), std::log2(want.hdrCapacityMax), 1e-12);
  // The writer always states that the base rendition is not HDR.
  EXPECT_EQ(tag("BaseRenditionIsHDR"), false) << *gainmap;

  // With the gain map's ISO block removed, the XMP alone must give the same values within 1e-9.
  for (const std::string& file : {*out, WithoutGainmapIso(*out)}) {
    const auto g = readUhdr(file);
    ASSERT_TRUE(g);
    EXPECT_TRUE(MetadataNear(g->metadata, want, 1e-9));
  }
}

TEST(UhdrAssembleTest, PrimaryLayoutAndMpfOffsets) {
  const std::string gainmap = Jpeg(32, 24, 1, "strip");
  // The rest of an XMP packet too large for one segment (GUID, full length,
  // offset, data).
  const std::string extension =
      App(0xE1, "http://ns.adobe.com/xmp/extension/\0"s + std::string(32, 'A') +
                    "\0\0\0\x10\0\0\0\0<x:xmpmeta/>    "s);
  // Adds an XMP extension segment right after the source's XMP, so the writer meets a packet split
  // over two segments.
  auto extended = [&](const std::string& xmp) {
    return Inserted(JpegWithMetadata(64, 48, xmp), "XMP", extension);
  };
  // With useBaseCg 0, the writer puts no XMP on the gain map and keeps user XMP on the primary.
  const UhdrMetadata noBaseCg = Changed(Flat(), [](UhdrMetadata& m) { m.useBaseCg = 0; });
  const struct {
    const char* name;
    std::string primary;
    UhdrMetadata metadata;
    std::vector<std::string> before;  // our primary segments up to the MPF
    std::vector<std::string> after;   // the source's segments kept after it
  } kCases[] = {
      {"stripped", Jpeg(64, 48, 3, "strip"), Flat(), {"SOI", "XMP", "ISO", "MPF"}, {}},
      // The source's stale gain-map XMP is replaced by ours; Exif stays first.
      {"with metadata",
       extended(kStaleXmp),
       Flat(),
       {"SOI", "Exif", "XMP", "ISO", "MPF"},
       {"APP13", "ICC"}},
      // Without our XMP, user XMP stays; a stale gain-map XMP still goes.
      {"use-base-cg 0, user XMP",
       extended(kUserXmp),
       noBaseCg,
       {"SOI", "Exif", "ISO", "MPF"},
       {"XMP", "XMPext", "APP13", "ICC"}},
      {"use-base-cg 0, stale XMP",
       extended(kStaleXmp),
       noBaseCg,
       {"SOI", "Exif", "ISO", "MPF"},
       {"APP13", "ICC"}},
      // Several scans, several ICC chunks.
      {"progressive, big ICC profile",
       JpegWithMetadata(64, 48, kUserXmp, 150000, "interlace"),
       Flat(),
       {"SOI", "Exif", "XMP", "ISO", "MPF"},
       {"APP13", "ICC", "ICC", "ICC"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto out = assembleUhdr(c.primary, gainmap, c.metadata);
    ASSERT_TRUE(out) << out.error().message();
    const Parts parts = Split(*out);
    const std::size_t p = parts.primary.size(), s = parts.secondary.size();

    // Header: ours, then what the source had apart from its APPn, unchanged.
    std::vector<std::string> want = c.before;
    want.insert(want.end(), c.after.begin(), c.after.end());
    for (const std::string& l : Labels(c.primary))
      if (l != "SOI" && l != "Exif" && !l.starts_with("XMP") && l != "ICC" && l != "APP13")
        want.push_back(l);
    EXPECT_EQ(Labels(parts.primary), want);
    EXPECT_TRUE(parts.primary.ends_with(
        std::string_view(c.primary).substr(jpegHeader(c.primary)->back().offset)));
    // ICC chunks must be byte-identical and in order; the large profile comes in three.
    std::vector<std::string_view> iccIn, iccOut;
    for (const JpegSegment& icc : Find(c.primary, "ICC")) iccIn.push_back(icc.payload);
    for (const JpegSegment& icc : Find(parts.primary, "ICC")) iccOut.push_back(icc.payload);
    EXPECT_EQ(iccOut, iccIn);

    // The MPF: fixed layout, sizes P and S, the gain map's offset relative to
    // the byte-order mark.
    const JpegSegment mpf = Find(parts.primary, "MPF").at(0);
    // 86 = 4 ("MPF\0") + 8 (header) + 2 (count) + 36 (tags) + 4 (next IFD) + 32 (two entries).
    EXPECT_EQ(mpf.payload.size(), 86u);
    // The fixed start is what Composed::Build writes big-endian with two entries: 32 entry bytes
    // at offset 50.
    EXPECT_EQ(mpf.payload.substr(0, 54),
              "MPF\0MM\0*\0\0\0\x08\0\x03"
              "\xB0\x00\0\x07\0\0\0\x04"
              "0100"
              "\xB0\x01\0\x04\0\0\0\x01\0\0\0\x02"
              "\xB0\x02\0\x07\0\0\0\x20\0\0\0\x32"
              "\0\0\0\0"sv);
    // Entries start at payload offset 54. The first holds attribute, size, offset and zeros at 54,
    // 58, 62 and 66; the second holds them at 70, 74, 78 and 82.
    EXPECT_EQ(BE(mpf.payload, 54), 0x00030000u);
    EXPECT_EQ(BE(mpf.payload, 58), p);
    EXPECT_EQ(BE(mpf.payload, 62), 0u);
    EXPECT_EQ(BE(mpf.payload, 70), 0u);
    EXPECT_EQ(BE(mpf.payload, 74), s);
    // mpf.offset + 8 skips the marker, the length and "MPF\0", giving the byte-order mark. With
    // the MPF at 2 and p = 1090, the offset is 1080.
    EXPECT_EQ(BE(mpf.payload, 78), p - (mpf.offset + 8));
    // The primary carries only the 4-byte version block; the values live in the secondary.
    EXPECT_EQ(Find(parts.primary, "ISO").at(0).payload, std::string(kIsoSig) + "\0\0\0\0"s);
    // 28 is the signature with its NUL; 61 is 5 bytes of version and flags plus 14 words.
    EXPECT_EQ(Find(parts.secondary, "ISO").at(0).payload.size(), 28u + 61u);

    // With useBaseCg set, the primary XMP gives the secondary's exact length; without it, the
    // secondary has no XMP and its flag byte is 0.
    if (c.metadata.useBaseCg) {
      const std::string_view xmp = Find(parts.primary, "XMP").at(0).payload;
      EXPECT_NE(xmp.find("Item:Length=\"" + std::to_string(s) + "\""), std::string::npos);
      EXPECT_NE(xmp.find("hdrgm:Version=\"1.0\""), std::string::npos);
    } else {
      EXPECT_TRUE(Find(parts.secondary, "XMP").empty());
      EXPECT_EQ(Find(parts.secondary, "ISO").at(0).payload[28 + 4], '\0');  // flags
    }
    EXPECT_TRUE(readUhdr(*out));
    ImageRef base = Decode(*out);
    ASSERT_TRUE(base);
    EXPECT_TRUE(testing::ComputePixels(base.get()));
  }
}

TEST(UhdrAssembleTest, MetadataBlocksOfTheGainMap) {
  const std::string gainmap = Jpeg(32, 24, 3, "strip");
  UhdrMetadata fractions;
  fractions.maxContentBoost = {2, 2, 2};
  fractions.minContentBoost = {1, 1, 1};
  fractions.gamma = {1.3, 1, 1};
  fractions.offsetSdr = {1e-7, 0, 0.015625};
  fractions.offsetHdr = {0.015625, 0.015625, 0.015625};
  fractions.hdrCapacityMax = 2;

  auto out = assembleUhdr(Jpeg(64, 48, 3, "strip"), gainmap, fractions);
  ASSERT_TRUE(out) << out.error().message();
  const Parts parts = Split(*out);
  // substr(28) skips the ISO signature, leaving version, flags and words.
  const std::string_view iso = Find(parts.secondary, "ISO").at(0).payload.substr(28);
  // 141 = 5 + 4 × 34: four headroom words, then ten words per channel for three channels.
  ASSERT_EQ(iso.size(), 141u);
  EXPECT_EQ(static_cast<std::uint8_t>(iso[4]), 0xC0);  // 3 records, base colour space; never 0x08
  // Each value as numerator / denominator: headrooms, then per channel min,
  // max, gamma, base offset, alternate offset.
  const std::uint32_t kWant[] = {0, 1, 1, 1,                               //
                                 0, 1, 1, 1, 13, 10, 1, 10000000, 1, 64,   // R
                                 0, 1, 1, 1, 1,  1,  0, 1,        1, 64,   // G
                                 0, 1, 1, 1, 1,  1,  1, 64,       1, 64};  // B
  // Word i follows the 5 bytes of version and flags. In kWant, 1.3 becomes 13/10, 1e-7 becomes
  // 1/10000000, 0.015625 becomes 1/64, and log2 of 2 becomes 1/1.
  for (std::size_t i = 0; i < std::size(kWant); ++i) EXPECT_EQ(BE(iso, 5 + 4 * i), kWant[i]) << i;

  // XMP: attributes where the channels agree, an rdf:Seq where they differ.
  const std::string_view xmp = Find(parts.secondary, "XMP").at(0).payload;
  // The values appear in plain decimal, so 1e-7 is written as 0.0000001.
  for (
      std::string_view want :
      {"hdrgm:GainMapMin=\"0\""sv, "hdrgm:GainMapMax=\"1\""sv, "hdrgm:OffsetHDR=\"0.015625\""sv,
       "hdrgm:HDRCapacityMin=\"0\""sv, "hdrgm:HDRCapacityMax=\"1\""sv,
       "hdrgm:BaseRenditionIsHDR=\"False\""sv,
       "<hdrgm:Gamma><rdf:Seq><rdf:li>1.3</rdf:li><rdf:li>1</rdf:li><rdf:li>1</rdf:li></rdf:Seq>"sv,
       "<rdf:li>0.0000001</rdf:li><rdf:li>0</rdf:li><rdf:li>0.015625</rdf:li>"sv})
    EXPECT_NE(xmp.find(want), std::string_view::npos) << want << "\n" << xmp;
  // Each form, ISO block or XMP alone, must give the metadata within 1e-12.
  for (const std::string& file : {*out, WithoutGainmapIso(*out)}) {
    const auto g = readUhdr(file);
    ASSERT_TRUE(g);
    EXPECT_TRUE(MetadataNear(g->metadata, fractions, 1e-12));
  }

  // A value far from 1 takes an exponent rather than hundreds of digits.
  UhdrMetadata tiny = Flat();
  tiny.offsetSdr.fill(1e-300);
  auto tinyOut = assembleUhdr(Jpeg(64, 48, 3, "strip"), gainmap, tiny);
  ASSERT_TRUE(tinyOut);
  EXPECT_NE(Find(Split(*tinyOut).secondary, "XMP").at(0).payload.find("OffsetSDR=\"1e-300\""),
            std::string_view::npos);
  // With the gain map's ISO block removed, the value read back comes from the exponent form in the
  // XMP.
  const auto fromXmp = readUhdr(WithoutGainmapIso(*tinyOut));
  ASSERT_TRUE(fromXmp);
  EXPECT_TRUE(MetadataNear(fromXmp->metadata, tiny, 1e-15));

  // Single channel: one record and a self-closing rdf:Description.
  auto flat = assembleUhdr(Jpeg(64, 48, 3, "strip"), gainmap, Flat());
  ASSERT_TRUE(flat);
  const Parts flatParts = Split(*flat);
  // A single-record write equals IsoBlock(0x40, kFlatWords) word for word.
  EXPECT_EQ(Find(flatParts.secondary, "ISO").at(0).payload.substr(28), IsoBlock(0x40, kFlatWords));
  // With every channel equal, all values are attributes and the description closes itself.
  EXPECT_NE(Find(flatParts.secondary, "XMP").at(0).payload.find("=\"False\"/>"),
            std::string_view::npos);
}

TEST(UhdrAssembleTest, GainMapKeepsItsOwnSegmentsButNotItsMetadata) {
  const std::string red = Fixture("uhdr/red-ultrahdr.jpeg");
  const auto g = readUhdr(red);
  ASSERT_TRUE(g);
  // A gain map as libvips encodes it with its metadata, then only the ICC
  // profile kept.
  auto iccOnly = keepOnlyIcc(JpegWithMetadata(32, 24, kStaleXmp));
  ASSERT_TRUE(iccOnly);
  const struct {
    const char* name;
    std::string gainmap;
    std::vector<std::string> want;  // the secondary's header up to its first DQT
  } kCases[] = {
      // Passed through as read: its ISO block is replaced, JFIF, ICC and COM stay.
      {"read from a file", g->data, {"SOI", "XMP", "ISO", "JFIF", "ICC", "COM", "DQT"}},
      {"keep ICC only", *iccOnly, {"SOI", "XMP", "ISO", "ICC", "DQT"}},
  };
  UhdrMetadata m = g->metadata;
  // useBaseCg is forced to 1 so that the writer's XMP is present in both expected layouts.
  m.useBaseCg = 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto out = assembleUhdr(Jpeg(64, 48, 3, "strip"), c.gainmap, m);
    ASSERT_TRUE(out) << out.error().message();
    std::vector<std::string> labels = Labels(Split(*out).secondary);
    // Only the leading labels are compared; a shorter header pads with empty strings and fails.
    labels.resize(c.want.size());
    EXPECT_EQ(labels, c.want);
    // The gain map's ICC chunks keep their count.
    EXPECT_EQ(Find(Split(*out).secondary, "ICC").size(), Find(c.gainmap, "ICC").size());
  }
}

TEST(UhdrAssembleTest, RefusesInvalidMetadataAndInputs) {
  const std::string primary = Jpeg(64, 48, 3, "strip"), gainmap = Jpeg(32, 24, 3, "strip");
  const struct {
    const char* name;
    std::function<void(UhdrMetadata&)> edit;
    // valid reflects validUhdrMetadata; written reflects whether assembleUhdr produces output. The
    // two differ when values pass validation but no ISO fraction holds them.
    bool valid;    // by the encoder's rules
    bool written;  // the writer takes them
  } kMetadata[] = {
      {"NaN boost", [](UhdrMetadata& m) { m.maxContentBoost[1] = kNaN; }, false, false},
      {"infinite capacity", [](UhdrMetadata& m) { m.hdrCapacityMax = kInf; }, false, false},
      {"min boost 0", [](UhdrMetadata& m) { m.minContentBoost[0] = 0; }, false, false},
      {"max below min", [](UhdrMetadata& m) { m.maxContentBoost[2] = 0.4; }, false, false},
      {"gamma 0", [](UhdrMetadata& m) { m.gamma[0] = 0; }, false, false},
      {"negative offset", [](UhdrMetadata& m) { m.offsetHdr[1] = -0.01; }, false, false},
      {"capacity min below 1", [](UhdrMetadata& m) { m.hdrCapacityMin = 0.9; }, false, false},
      {"capacity max equal to min", [](UhdrMetadata& m) { m.hdrCapacityMax = 1; }, false, false},
      {"max equal to min", [](UhdrMetadata& m) { m.maxContentBoost = m.minContentBoost; }, true,
       true},
      // Valid, but no ISO fraction holds them (gamma would read back as 0).
      {"gamma below any fraction", [](UhdrMetadata& m) { m.gamma.fill(1e-12); }, true, false},
      {"gamma above any fraction", [](UhdrMetadata& m) { m.gamma.fill(5e9); }, true, false},
      {"capacities one fraction apart", [](UhdrMetadata& m) { m.hdrCapacityMax = 1 + 1e-15; }, true,
       false},
  };
  for (const auto& c : kMetadata) {
    SCOPED_TRACE(c.name);
    UhdrMetadata m = Flat();
    c.edit(m);
    EXPECT_EQ(validUhdrMetadata(m), c.valid);
    auto out = assembleUhdr(primary, gainmap, m);
    // Output must exist exactly when the row says; refused metadata must then fail with the kVips
    // kind and the "uhdr: " prefix.
    ASSERT_EQ(out.has_value(), c.written);
    if (out) continue;
    EXPECT_TRUE(out.error().Is(Errc::kVips));
    EXPECT_TRUE(out.error().message().starts_with("uhdr: ")) << out.error().message();
  }

  // Gives the gain map a frame header declaring 4 components, which the writer refuses.
  const std::string cmyk = testing::WithJpegFrame(gainmap, 32, 24, 4);
  const struct {
    const char* name;
    std::string primary, gainmap;
  } kInputs[] = {
      {"primary not a JPEG", "GIF89a", gainmap},
      {"primary cut short", primary.substr(0, primary.size() - 20), gainmap},
      {"gain map cut short", primary, gainmap.substr(0, gainmap.size() / 2)},
      {"gain map empty", primary, ""},
      {"gain map of 4 components", primary, cmyk},
  };
  for (const auto& c : kInputs) {
    SCOPED_TRACE(c.name);
    auto out = assembleUhdr(c.primary, c.gainmap, Flat());
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().Is(Errc::kVips));
    EXPECT_TRUE(out.error().message().starts_with("uhdr: ")) << out.error().message();
  }
}

// ---- reading hostile and unusual files ----

// Each case is a file built around one fault; `want` is the metadata the
// reader must find, or none.
struct ReadCase {
  std::string name;
  std::string bytes;
  std::optional<UhdrMetadata> want;
};

// Beyond the has-value check, a returned gain map must be a complete JPEG whose bytes appear
// verbatim in the input.
void CheckReadCases(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto g = readUhdr(c.bytes);
    ASSERT_EQ(g.has_value(), c.want.has_value());
    if (!g) continue;
    EXPECT_TRUE(MetadataNear(g->metadata, *c.want, 1e-12));
    // What is returned is a whole JPEG taken from the file.
    EXPECT_EQ(jpegLength(g->data), g->data.size());
    EXPECT_NE(c.bytes.find(g->data), std::string::npos);
  }
}

TEST(UhdrReadTest, FindsTheGainMapThroughMpfOrAfterThePrimary) {
  const std::string primary = Jpeg(64, 48, 3, "strip"), gm = Jpeg(32, 24, 1, "strip");
  // flat is a gain map whose only metadata is the single-record ISO block for Flat().
  const std::string flat = Secondary(gm, "", IsoBlock(0x40, kFlatWords));
  // Another valid gain map, told apart by its capacity (2^3 = 8).
  std::vector<std::uint32_t> words = kFlatWords;
  // Word 2 is the numerator of the maximum headroom: 3 gives capacity 2^3 = 8, which tells other
  // apart from flat.
  words[2] = 3;
  const std::string other = Secondary(gm, "", IsoBlock(0x40, words));
  const UhdrMetadata kFlat = Flat();
  const UhdrMetadata kOther = Changed(Flat(), [](UhdrMetadata& m) { m.hdrCapacityMax = 8; });

  // Each case starts from the primary followed by flat alone, then edits that layout.
  auto file = [&](std::function<void(Composed&)> edit) {
    Composed c{primary, {flat}};
    edit(c);
    return c.Build();
  };
  auto none = [](Composed&) {};
  // A whole gain-map JPEG inside an Exif APP1, placed within the primary.
  const std::string exifThumbnail = App(0xE1, "Exif\0\0"s + other);

  CheckReadCases({
      {"big-endian MPF", file(none), kFlat},
      {"little-endian MPF", file([](Composed& c) { c.bigEndian = false; }), kFlat},
      {"representative primary", file([](Composed& c) { c.entries[0].attribute = 0x20030000; }),
       kFlat},
      {"primary size wrong", file([](Composed& c) { c.entries[0].size = 1234; }), kFlat},
      {"gain map size wrong", file([](Composed& c) { c.entries[1].size = 0xFFFFFFFF; }), kFlat},
      // MPF before the scan: the entry wins over the first JPEG after the primary.
      {"MPF entry picked over the scan", file([&](Composed& c) {
         // The comma operator runs both edits: other comes first, but the entry points at flat.
         c.pictures = {other, flat}, c.entries[1].picture = 1;
       }),
       kFlat},
      {"3 entries, the first without metadata", file([&](Composed& c) {
         c.pictures = {Jpeg(16, 16, 3, "strip"), flat};
         // The middle entry points at a plain picture without metadata; the reader must go on to
         // the next entry.
         c.entries = {{0x030000, -1}, {0x010001, 0}, {0, 1}};
       }),
       kFlat},
      {"overlapping entries", file([](Composed& c) {
         // Three gain entries all point at the same picture.
         c.entries = {{0x030000, -1}, {0, 0}, {0, 0}, {0, 0}};
       }),
       kFlat},
      // A broken entry leaves the JPEG right after the primary.
      {"entry offset past the end", file([&](Composed& c) {
         c.pictures = {other, flat};
         // The override puts the offset far past the file, so the reader falls back to other, the
         // picture right after the primary.
         c.entries[1] = {0, 1, 0xFFFFFFF0};
       }),
       kOther},
      {"entry not at an SOI", file([&](Composed& c) {
         c.pictures = {other, flat};
         c.entries[1] = {0, 1, 0x100};
       }),
       kOther},
      {"entry typed as a primary", file([&](Composed& c) {
         c.pictures = {other, flat};
         c.entries[1] = {0x030000, 1};
       }),
       kOther},
      {"entry not a JPEG", file([&](Composed& c) {
         c.pictures = {other, flat};
         c.entries[1] = {0x01000000, 1};
       }),
       kOther},
      // Only so many entries are walked: a hostile index cannot make the
      // reader walk the file thousands of times.
      {"gain map beyond the entries walked", file([&](Composed& c) {
         // Eight small pictures without metadata come before flat, which is reached only by the
         // tenth entry. The fallback takes the first picture after the primary, which has no
         // metadata, so nothing is found.
         c.pictures.assign(8, Jpeg(8, 8, 1, "strip"));
         c.pictures.push_back(flat);
         c.entries.clear();
         for (int i = -1; i < 9; ++i) c.entries.push_back({i < 0 ? 0x030000u : 0u, i});
       }),
       std::nullopt},
      {"MPEntry count not a multiple of 16", file([](Composed& c) { c.entryBytes = 33; }), kFlat},
      {"MPEntry count past the block", file([](Composed& c) { c.entryBytes = 0x1000; }), kFlat},
      // An entry pointing back into the primary, at an Exif thumbnail that
      // even carries gain-map metadata: never taken.
      {"entry into the primary", file([&](Composed& c) {
         c.after = {exifThumbnail};
         // With no leading segments the MPF ends at 92, where the Exif segment starts. Its SOI is
         // 4 + 6 bytes further, at 102, and 102 - (2 + 8) = 92 = 90 - 8 + 4 + 6.
         c.entries[1].offset = 90 - 8 + 4 + 6;  // the thumbnail's SOI, from m + 8
       }),
       kFlat},
      {"no MPF, ISO version block", file([](Composed& c) {
         c.mpf = false;
         // Without an index, a primary that carries only the ISO version block still leads to the
         // picture after it.
         c.segments = {App(0xE2, std::string(kIsoSig) + "\0\0\0\0"s)};
       }),
       kFlat},
      {"no MPF, gain-map XMP", file([](Composed& c) {
         c.mpf = false;
         // Here the signal is a gain-map XMP in the primary instead.
         c.segments = {App(0xE1, std::string(kXmpSig) + kStaleXmp)};
       }),
       kFlat},
      {"MPF signature broken",
       file([](Composed& c) { c.segments = {App(0xE2, "MPF-broken")}, c.mpf = false; }), kFlat},
      {"primary larger than 8192 px",
       [&] {
         // A primary wider than 8192 pixels must not stop the reader.
         Composed c{Jpeg(9000, 8, 3, "strip"), {flat}};
         return c.Build();
       }(),
       kFlat},
      {"progressive primary",
       [&] {
         Composed c{Jpeg(64, 48, 3, "interlace,strip"), {flat}};
         return c.Build();
       }(),
       kFlat},
      {"restart markers and fill bytes",
       [&] {
         std::string rst = Jpeg(64, 48, 3, "restart_interval=1,strip");
         // Fill bytes before the first marker, and restart markers in every scan, must not break
         // the walk to the end of the primary.
         rst.insert(2, "\xFF\xFF\xFF");  // fill before the first marker
         std::string rstGm =
             Secondary(Jpeg(32, 24, 3, "restart_interval=2,strip"), "", IsoBlock(0x40, kFlatWords));
         // Inserted just before the gain map's final two bytes, its EOI marker.
         rstGm.insert(rstGm.size() - 2, "\xFF\xFF");  // fill before the EOI
         Composed c{rst, {rstGm}};
         return c.Build();
       }(),
       kFlat},
      {"trailing bytes after the gain map", file(none) + "trailer", kFlat},
  });
}

TEST(UhdrReadTest, FilesThatClaimAGainMapButHoldNone) {
  const std::string primary = Jpeg(64, 48, 3, "strip"), gm = Jpeg(32, 24, 1, "strip");
  const std::string flat = Secondary(gm, "", IsoBlock(0x40, kFlatWords));
  auto with = [&](std::string picture) {
    Composed c{primary, {std::move(picture)}};
    return c.Build();
  };
  const std::string whole = with(flat);
  CheckReadCases({
      {"primary alone", Composed{primary, {}}.Build(), std::nullopt},
      {"cut inside the gain map", whole.substr(0, whole.size() - 40), std::nullopt},
      {"cut inside the gain map's header", whole.substr(0, whole.size() - flat.size() + 30),
       std::nullopt},
      {"second picture not a JPEG", with("\xFF\xD8\xFF\x01garbage"), std::nullopt},
      {"second picture without metadata", with(Jpeg(32, 24, 3, "strip")), std::nullopt},
      {"gain map metadata of another vendor",
       with(Secondary(gm,
                      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
                      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
                      "<rdf:Description xmlns:HDRGainMap=\"http://ns.apple.com/HDRGainMap/1.0/\" "
                      "HDRGainMap:HDRGainMapVersion=\"65536\"/></rdf:RDF></x:xmpmeta>",
                      "")),
       std::nullopt},
      {"gain map of 4 components", with(testing::WithJpegFrame(flat, 32, 24, 4)), std::nullopt},
      {"gain map of 2 components", with(testing::WithJpegFrame(flat, 32, 24, 2)), std::nullopt},
      {"gain map 65501 px wide", with(testing::WithJpegFrame(flat, 65501, 24, 1)), std::nullopt},
      {"gain map 0 px high", with(testing::WithJpegFrame(flat, 32, 0, 1)), std::nullopt},
      {"primary cut inside its scan", primary.substr(0, primary.size() - 10) + flat, std::nullopt},
  });
}

TEST(UhdrReadTest, IsoBlockVariants) {
  const std::string primary = Jpeg(64, 48, 3, "strip"), gm = Jpeg(32, 24, 3, "strip");
  auto with = [&](std::string_view xmp, std::string_view iso) {
    Composed c{primary, {Secondary(gm, xmp, iso)}};
    return c.Build();
  };
  const std::string block = IsoBlock(0x40, kFlatWords);
  std::vector<std::uint32_t> zeroDen = kFlatWords;
  // Word 7 is the denominator of the maximum boost.
  zeroDen[7] = 0;
  // Three records: R's max boost 2^2, G's 2^3, B's 2^4.
  std::vector<std::uint32_t> three = {0, 1, 4, 1};
  // Each record has min -1/1, the given max, gamma 1/1 and offsets 1/64; the headrooms 0/1 and 4/1
  // give capacities 1 and 16.
  for (std::uint32_t max : {2u, 3u, 4u})
    three.insert(three.end(), {0xFFFFFFFFu, 1, max, 1, 1, 1, 1, 64, 1, 64});
  const UhdrMetadata kThree = Changed(Flat(), [](UhdrMetadata& m) {
    m.maxContentBoost = {4, 8, 16};
    m.hdrCapacityMax = 16;
  });
  CheckReadCases({
      {"one record", with("", block), Flat()},
      {"base colour space off", with("", IsoBlock(0x00, kFlatWords)),
       Changed(Flat(), [](UhdrMetadata& m) { m.useBaseCg = 0; })},
      {"three records", with("", IsoBlock(0xC0, three)), kThree},
      // All values over one denominator (64000): the legacy layout.
      {"common denominator",
       with("", IsoBlock(0x48, {64000, 0, 128000, static_cast<std::uint32_t>(-64000), 128000, 64000,
                                1000, 1000})),
       Flat()},
      {"trailing bytes", with("", block + "\x01\x02\x03"), Flat()},
      {"ISO preferred over disagreeing XMP", with(HdrgmXmp(kFlatAttrs), IsoBlock(0xC0, three)),
       kThree},
      // The 4-byte version block carries no metadata: the XMP counts.
      {"version block only, then XMP", with(HdrgmXmp(kFlatAttrs), "\0\0\0\0"s), Flat()},
      {"minimum version 1", with("", IsoBlock(0x40, kFlatWords, 1)), std::nullopt},
      {"HDR base (backward direction)", with("", IsoBlock(0x44, kFlatWords)), std::nullopt},
      {"zero denominator", with("", IsoBlock(0x40, zeroDen)), std::nullopt},
      {"zero common denominator", with("", IsoBlock(0x48, {0, 0, 2, 0, 2, 1, 1, 1})), std::nullopt},
      {"cut short by one byte", with("", block.substr(0, block.size() - 1)), std::nullopt},
      {"three records announced, one given", with("", IsoBlock(0xC0, kFlatWords)), std::nullopt},
      {"5 bytes only", with("", block.substr(0, 5)), std::nullopt},
      // Also with a usable XMP beside it: a bad ISO block is not skipped.
      {"minimum version 1 beside XMP", with(HdrgmXmp(kFlatAttrs), IsoBlock(0x40, kFlatWords, 1)),
       std::nullopt},
      {"min boost underflows to 0",
       with("",
            [] {
              std::vector<std::uint32_t> w = kFlatWords;
              // An exponent of -2^31 makes the minimum boost 0, which fails validation.
              w[4] = 0x80000000u;  // -2^31: 2^min is 0
              return IsoBlock(0x40, w);
            }()),
       std::nullopt},
      {"capacity max not above min",
       with("",
            [] {
              std::vector<std::uint32_t> w = kFlatWords;
              // Headroom max 0 equals headroom min 0, so capacity max is not above capacity min.
              w[2] = 0;
              return IsoBlock(0x40, w);
            }()),
       std::nullopt},
      {"gamma 0",
       with("",
            [] {
              std::vector<std::uint32_t> w = kFlatWords;
              // Word 8 is the gamma numerator.
              w[8] = 0;
              return IsoBlock(0x40, w);
            }()),
       std::nullopt},
  });
}

TEST(UhdrReadTest, XmpVariants) {
  const std::string primary = Jpeg(64, 48, 3, "strip"), gm = Jpeg(32, 24, 3, "strip");
  auto with = [&](std::string_view xmp) {
    Composed c{primary, {Secondary(gm, xmp, "")}};
    return c.Build();
  };
  auto seq = [](std::string_view name, std::string_view items) {
    return "<hdrgm:" + std::string(name) + "><rdf:Seq>" + std::string(items) +
           "</rdf:Seq></hdrgm:" + std::string(name) + ">";
  };
  // Removes `hdrgm:Name="value"` up to and including the closing quote; the extra space left
  // behind must be tolerated.
  auto attrsWithout = [](std::string_view property) {
    std::string a = kFlatAttrs;
    const std::size_t at = a.find("hdrgm:" + std::string(property) + "=");
    a.erase(at, a.find('"', a.find('"', at) + 1) - at + 1);
    return a;
  };
  auto attrsWith = [](std::string_view property, std::string_view value) {
    std::string a = kFlatAttrs;
    // Adding 8 skips "hdrgm:" (6) and `="` (2) past the property name, to the value being
    // replaced.
    const std::size_t at = a.find("hdrgm:" + std::string(property) + "=\"") + property.size() + 8;
    a.replace(at, a.find('"', at) - at, value);
    return a;
  };
  // Element form with " 2 " and "+0.015625": whitespace around a value and a leading plus sign
  // must be accepted.
  std::string elements;
  const std::pair<const char*, const char*> kElements[] = {
      {"Version", "1.0"},      {"GainMapMin", "-1"},      {"GainMapMax", " 2 "},
      {"Gamma", "1"},          {"OffsetSDR", "0.015625"}, {"OffsetHDR", "+0.015625"},
      {"HDRCapacityMin", "0"}, {"HDRCapacityMax", "2"}};
  for (const auto& [name, value] : kElements)
    elements += "<hdrgm:"s + name + ">" + value + "</hdrgm:" + name + ">";
  const std::string three = "<rdf:li>2</rdf:li><rdf:li>3</rdf:li><rdf:li>4</rdf:li>";
  const UhdrMetadata kFlat = Flat();
  const UhdrMetadata kThree = Changed(Flat(), [](UhdrMetadata& m) {
    m.maxContentBoost = {4, 8, 16};
  });
  // With only the required properties, the others take their defaults: min boost 1, gamma 1,
  // default offsets and capacity min 1. Max boost 2^2 = 4.
  const UhdrMetadata kDefaults = Changed(UhdrMetadata{}, [](UhdrMetadata& m) {
    m.maxContentBoost = {4, 4, 4};
    m.hdrCapacityMax = 4;
  });
  std::string deep;
  // 100 nested elements must exceed the reader's depth limit.
  for (int i = 0; i < 100; ++i) deep += "<a:x xmlns:a=\"urn:a\">";
  for (int i = 0; i < 100; ++i) deep += "</a:x>";

  CheckReadCases({
      {"attributes", with(HdrgmXmp(kFlatAttrs)), kFlat},
      {"elements", with(HdrgmXmp("", elements)), kFlat},
      {"rdf:Seq", with(HdrgmXmp(attrsWithout("GainMapMax"), seq("GainMapMax", three))), kThree},
      {"rdf:Seq with whitespace",
       with(
           HdrgmXmp(attrsWithout("GainMapMax"),
                    "\n <hdrgm:GainMapMax>\n  <rdf:Seq>\n   <rdf:li>2</rdf:li>\n   "
                    "<rdf:li>3</rdf:li> <rdf:li>4</rdf:li>\n  </rdf:Seq>\n </hdrgm:GainMapMax>\n")),
       kThree},
      {"another prefix",
       [&] {
         std::string a = kFlatAttrs;
         // Renames every hdrgm: prefix; the namespace URI, not the prefix, must identify the
         // properties.
         for (std::size_t at; (at = a.find("hdrgm:")) != std::string::npos;) a.replace(at, 6, "g:");
         return with(HdrgmXmp(a, "", "g"));
       }(),
       kFlat},
      {"packet wrapper, padding, trailing NULs",
       with("<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n" +
            HdrgmXmp(kFlatAttrs) + std::string(200, ' ') + "\n<?xpacket end=\"w\"?>" +
            std::string(3, '\0')),
       kFlat},
      {"only the required properties",
       with(HdrgmXmp("hdrgm:Version=\"1.0\" hdrgm:GainMapMax=\"2\" hdrgm:HDRCapacityMax=\"2\"")),
       kDefaults},
      {"BaseRenditionIsHDR False",
       with(HdrgmXmp(kFlatAttrs + " hdrgm:BaseRenditionIsHDR=\"False\"")), kFlat},
      // The first rdf:Description with hdrgm properties is the one read.
      {"hdrgm in the second description",
       with("<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
            "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"><rdf:Description "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" dc:format=\"image/jpeg\"/>"
            "<rdf:Description xmlns:hdrgm=\"http://ns.adobe.com/hdr-gain-map/1.0/\" " +
            kFlatAttrs + "/></rdf:RDF></x:xmpmeta>"),
       kFlat},
      {"Version 2.0", with(HdrgmXmp(attrsWith("Version", "2.0"))), std::nullopt},
      {"Version missing", with(HdrgmXmp(attrsWithout("Version"))), std::nullopt},
      {"GainMapMax missing", with(HdrgmXmp(attrsWithout("GainMapMax"))), std::nullopt},
      {"HDRCapacityMax missing", with(HdrgmXmp(attrsWithout("HDRCapacityMax"))), std::nullopt},
      {"BaseRenditionIsHDR True", with(HdrgmXmp(kFlatAttrs + " hdrgm:BaseRenditionIsHDR=\"True\"")),
       std::nullopt},
      {"hdrgm URI altered",
       with(HdrgmXmp(kFlatAttrs, "", "hdrgm", "http://ns.adobe.com/hdr-gain-map/2.0/")),
       std::nullopt},
      {"rdf:Seq of 2",
       with(HdrgmXmp(attrsWithout("GainMapMax"),
                     seq("GainMapMax", "<rdf:li>2</rdf:li><rdf:li>3</rdf:li>"))),
       std::nullopt},
      {"rdf:Seq of 4",
       with(HdrgmXmp(attrsWithout("GainMapMax"), seq("GainMapMax", three + "<rdf:li>5</rdf:li>"))),
       std::nullopt},
      {"rdf:Seq for a capacity",
       with(HdrgmXmp(attrsWithout("HDRCapacityMax"), seq("HDRCapacityMax", three))), std::nullopt},
      {"text beside rdf:li",
       with(HdrgmXmp(attrsWithout("GainMapMax"), seq("GainMapMax", three + "9"))), std::nullopt},
      {"NaN", with(HdrgmXmp(attrsWith("Gamma", "nan"))), std::nullopt},
      {"infinity", with(HdrgmXmp(attrsWith("GainMapMax", "inf"))), std::nullopt},
      {"out of range", with(HdrgmXmp(attrsWith("GainMapMax", "1e400"))), std::nullopt},
      {"decimal comma", with(HdrgmXmp(attrsWith("GainMapMax", "1,5"))), std::nullopt},
      {"not a number", with(HdrgmXmp(attrsWith("Gamma", "one"))), std::nullopt},
      {"empty value", with(HdrgmXmp(attrsWith("Gamma", ""))), std::nullopt},
      {"gamma 0", with(HdrgmXmp(attrsWith("Gamma", "0"))), std::nullopt},
      {"negative offset", with(HdrgmXmp(attrsWith("OffsetHDR", "-0.1"))), std::nullopt},
      {"capacity min below 0 (log2)", with(HdrgmXmp(attrsWith("HDRCapacityMin", "-1"))),
       std::nullopt},
      {"capacity max not above min", with(HdrgmXmp(attrsWith("HDRCapacityMax", "0"))),
       std::nullopt},
      {"max below min", with(HdrgmXmp(attrsWith("GainMapMax", "-2"))), std::nullopt},
      {"boost overflows", with(HdrgmXmp(attrsWith("GainMapMax", "5000"))), std::nullopt},
      // Valid, but an ISO fraction would store it as 0, so the encode would fail.
      {"gamma too small to write back", with(HdrgmXmp(attrsWith("Gamma", "1e-10"))), std::nullopt},
      {"huge attribute", with(HdrgmXmp(attrsWith("Gamma", "1." + std::string(5000, '0')))),
       std::nullopt},
      {"huge element text",
       with(HdrgmXmp(attrsWithout("Gamma"),
                     "<hdrgm:Gamma>1." + std::string(5000, '0') + "</hdrgm:Gamma>")),
       std::nullopt},
      {"huge rdf:li text",
       with(HdrgmXmp(attrsWithout("GainMapMax"),
                     seq("GainMapMax", "<rdf:li>2</rdf:li><rdf:li>3</rdf:li><rdf:li>4." +
                                           std::string(5000, '0') + "</rdf:li>"))),
       std::nullopt},
      {"nested too deep", with(HdrgmXmp(kFlatAttrs, deep)), std::nullopt},
      {"not well-formed", with(HdrgmXmp(kFlatAttrs).substr(0, 300)), std::nullopt},
      // No DTD at all, so no entity can expand (here to a valid value).
      {"entity declaration",
       with("<!DOCTYPE x:xmpmeta [<!ENTITY two \"2\">]>" +
            HdrgmXmp(attrsWith("GainMapMax", "&two;"))),
       std::nullopt},
      {"entity expansion",
       with("<!DOCTYPE x:xmpmeta [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
            "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;\">]>" +
            HdrgmXmp(kFlatAttrs, "<hdrgm:Note>&d;&d;&d;&d;&d;&d;&d;&d;</hdrgm:Note>")),
       std::nullopt},
      {"DOCTYPE alone", with("<!DOCTYPE x:xmpmeta>" + HdrgmXmp(kFlatAttrs)), std::nullopt},
  });
}

// ---- keeping the ICC profile only ----

TEST(UhdrKeepOnlyIccTest, KeepsTheIccChunksInOrderAndDropsOtherAppSegments) {
  // A 150000-byte profile is split over three ICC chunks.
  const std::string jpeg = JpegWithMetadata(64, 48, kStaleXmp, 150000);
  ASSERT_EQ(Find(jpeg, "ICC").size(), 3u);
  // Bytes after the EOI are dropped; the ends_with check on the scan below shows that.
  auto kept = keepOnlyIcc(jpeg + "trailing");
  ASSERT_TRUE(kept) << kept.error().message();
  std::vector<std::string> want;
  for (const std::string& l : Labels(jpeg))
    if (l != "Exif" && l != "XMP" && l != "APP13") want.push_back(l);
  EXPECT_EQ(Labels(*kept), want);
  std::vector<std::string_view> in, out;
  for (const JpegSegment& s : Find(jpeg, "ICC")) in.push_back(s.payload);
  for (const JpegSegment& s : Find(*kept, "ICC")) out.push_back(s.payload);
  EXPECT_EQ(out, in);
  EXPECT_TRUE(kept->ends_with(std::string_view(jpeg).substr(jpegHeader(jpeg)->back().offset)));

  ImageRef before = Decode(jpeg), after = Decode(*kept);
  ASSERT_TRUE(before && after);
  // Removing metadata must not change any pixel.
  EXPECT_EQ(testing::MaxAbsDiff(before.get(), after.get()), 0);
  const void* icc = nullptr;
  size_t length = 0;
  ASSERT_EQ(vips_image_get_blob(after.get(), VIPS_META_ICC_NAME, &icc, &length), 0);
  EXPECT_EQ(length, 150000u);
  EXPECT_FALSE(vips_image_get_typeof(after.get(), VIPS_META_XMP_NAME));
  EXPECT_FALSE(vips_image_get_typeof(after.get(), VIPS_META_EXIF_NAME));

  // Empty input, a non-JPEG and the first 1000 bytes of a JPEG must each be refused with the kVips
  // kind.
  for (std::string_view bad : {""sv, "GIF89a"sv, std::string_view(jpeg).substr(0, 1000)}) {
    auto refused = keepOnlyIcc(bad);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(Errc::kVips));
  }
}

// ---- inputs the fuzzer found troublesome ----

// Each stored input must be read without a fault; when it holds a gain map,
// the writer must take it and give a file the reader accepts with the same
// values (ISO fractions resolve no finer than 1 / (2^32 - 1)). The folder's
// README says what goes there.
TEST(UhdrRegressionTest, StoredInputs) {
  // The inputs sit in a folder beside this source file; Markdown files there are skipped.
  const auto dir = std::filesystem::path(__FILE__).parent_path() / "uhdr_regressions";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file() || entry.path().extension() == ".md") continue;
    SCOPED_TRACE(entry.path().filename().string());
    const std::string bytes = ReadFile(entry.path().string());
    (void)keepOnlyIcc(bytes);
    const auto g = readUhdr(bytes);
    if (!g) continue;
    // The file itself serves as the primary, so a second write must replace its blocks and still
    // read back.
    auto out = assembleUhdr(bytes, g->data, g->metadata);
    ASSERT_TRUE(out) << out.error().message();
    const auto again = readUhdr(*out);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->primaryWidth, g->primaryWidth);
    EXPECT_TRUE(MetadataNear(again->metadata, g->metadata, 1e-6, 1e-9));
  }
}

}  // namespace
}  // namespace tessarind::imaging
