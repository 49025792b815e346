#include "imaging/uhdr.h"

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

namespace tessarind::imaging {
namespace {

using namespace std::string_view_literals;

// Segment signatures; the byte counts include the terminating NUL.
constexpr std::string_view kXmpSignature = "http://ns.adobe.com/xap/1.0/\0"sv;
constexpr std::string_view kXmpExtensionSignature = "http://ns.adobe.com/xmp/extension/\0"sv;
constexpr std::string_view kIsoSignature = "urn:iso:std:iso:ts:21496:-1\0"sv;
constexpr std::string_view kMpfSignature = "MPF\0"sv;
constexpr std::string_view kIccSignature = "ICC_PROFILE\0"sv;
constexpr std::string_view kExifSignature = "Exif\0\0"sv;
constexpr std::string_view kJfifSignature = "JFIF\0"sv;

constexpr std::string_view kHdrgmNs = "http://ns.adobe.com/hdr-gain-map/1.0/";
constexpr std::string_view kContainerNs = "http://ns.google.com/photos/1.0/container/";
constexpr std::string_view kItemNs = "http://ns.google.com/photos/1.0/container/item/";
constexpr std::string_view kRdfNs = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";

constexpr std::uint8_t kSOI = 0xD8;
constexpr std::uint8_t kEOI = 0xD9;
constexpr std::uint8_t kSOS = 0xDA;
constexpr std::uint8_t kAPP0 = 0xE0;
constexpr std::uint8_t kAPP1 = 0xE1;
constexpr std::uint8_t kAPP2 = 0xE2;

// libjpeg, which decodes the gain map later, refuses larger sides.
constexpr std::uint32_t kMaxGainmapSide = 65500;
// MPF entries walked as candidates at most: a hostile index cannot make the
// reader walk the file thousands of times.
constexpr std::size_t kMaxMpfCandidates = 8;
// The on-disk size of the MPF segment we write: marker, length, 86 bytes.
constexpr std::size_t kMpfSegmentSize = 90;

// ISO 21496-1 flags.
constexpr std::uint8_t kIsoMultichannel = 0x80;
constexpr std::uint8_t kIsoUseBaseColourSpace = 0x40;
constexpr std::uint8_t kIsoCommonDenominator = 0x08;
constexpr std::uint8_t kIsoBackwardDirection = 0x04;

std::uint8_t At(std::string_view b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

std::uint32_t BE16(std::string_view b, std::size_t i) {
  return std::uint32_t{At(b, i)} << 8 | At(b, i + 1);
}

Error Refused(std::string_view why) {
  return Error(make_error_code(Errc::kVips), "uhdr: " + std::string(why));
}

bool StartsJpeg(std::string_view b) {
  return b.size() >= 3 && At(b, 0) == 0xFF && At(b, 1) == kSOI && At(b, 2) == 0xFF;
}

bool IsApp(std::uint8_t marker) { return marker >= 0xE0 && marker <= 0xEF; }

// ---- walking ----

// Reads the marker at `at`, after any FF fill bytes: sets `marker` and `ff`
// (the offset of the FF right before it) and moves `at` past the marker byte.
bool ReadMarker(std::string_view b, std::size_t& at, std::uint8_t& marker, std::size_t& ff) {
  if (at >= b.size() || At(b, at) != 0xFF) return false;
  while (at < b.size() && At(b, at) == 0xFF) ++at;
  if (at >= b.size()) return false;
  marker = At(b, at);
  ff = at - 1;
  ++at;
  return marker != 0x00;
}

// From just after an SOS segment: the offset of the FF of the marker that ends
// the entropy-coded data, or npos when the bytes end first.
std::size_t EndOfScan(std::string_view b, std::size_t at) {
  for (;;) {
    const std::size_t ff = b.find('\xFF', at);
    if (ff == std::string_view::npos || ff + 1 >= b.size()) return std::string_view::npos;
    const std::uint8_t next = At(b, ff + 1);
    if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
      at = ff + 2;  // stuffed byte or restart marker
    } else if (next == 0xFF) {
      at = ff + 1;  // fill byte before a marker
    } else {
      return ff;
    }
  }
}

// Walks the JPEG at b[0]: through its first SOS (`whole` false) or to its EOI
// (`whole` true), handing each segment to `visit` as it goes (nothing is kept,
// so a file of many tiny segments costs no memory). Returns the offset just
// past where it stopped.
template <class Visit>
std::optional<std::size_t> Walk(std::string_view b, bool whole, Visit&& visit) {
  if (b.size() < 2 || At(b, 0) != 0xFF || At(b, 1) != kSOI) return std::nullopt;
  visit(JpegSegment{0, kSOI, {}, 2});
  std::size_t at = 2;
  for (;;) {
    std::uint8_t marker = 0;
    std::size_t ff = 0;
    if (!ReadMarker(b, at, marker, ff)) return std::nullopt;
    if (marker == kEOI) {
      if (!whole) return std::nullopt;
      return at;
    }
    if (marker == kSOI) return std::nullopt;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // TEM, RSTn: no length
      visit(JpegSegment{ff, marker, {}, at});
      continue;
    }
    if (b.size() - at < 2) return std::nullopt;
    const std::size_t length = BE16(b, at);
    if (length < 2 || length > b.size() - at) return std::nullopt;
    visit(JpegSegment{ff, marker, b.substr(at + 2, length - 2), at + length});
    at += length;
    if (marker != kSOS) continue;
    if (!whole) return at;
    at = EndOfScan(b, at);
    if (at == std::string_view::npos) return std::nullopt;
  }
}

std::optional<std::size_t> Walk(std::string_view b, bool whole) {
  return Walk(b, whole, [](const JpegSegment&) {});
}

struct Frame {
  std::uint32_t width = 0, height = 0, components = 0;
};

bool IsXmp(const JpegSegment& s) {
  return s.marker == kAPP1 && s.payload.starts_with(kXmpSignature);
}
bool IsXmpExtension(const JpegSegment& s) {
  return s.marker == kAPP1 && s.payload.starts_with(kXmpExtensionSignature);
}
bool IsIso(const JpegSegment& s) {
  return s.marker == kAPP2 && s.payload.starts_with(kIsoSignature);
}
bool IsMpf(const JpegSegment& s) {
  return s.marker == kAPP2 && s.payload.starts_with(kMpfSignature);
}
bool IsIcc(const JpegSegment& s) {
  return s.marker == kAPP2 && s.payload.starts_with(kIccSignature);
}

// What a walk of a header finds, each the first of its kind.
struct HeaderFacts {
  std::optional<Frame> frame;  // none when the frame header is too short
  bool frameSeen = false;
  std::optional<JpegSegment> iso, xmp;

  void See(const JpegSegment& s) {
    const std::uint8_t m = s.marker;
    // SOF0..SOF15 except DHT, JPG and DAC.
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC && !frameSeen) {
      frameSeen = true;
      if (s.payload.size() >= 6)
        frame = Frame{BE16(s.payload, 3), BE16(s.payload, 1), At(s.payload, 5)};
    } else if (IsIso(s) && !iso) {
      iso = s;
    } else if (IsXmp(s) && !xmp) {
      xmp = s;
    }
  }

  // A frame a gain map may have.
  bool GainmapFrame() const {
    return frame && (frame->components == 1 || frame->components == 3) && frame->width > 0 &&
           frame->height > 0 && frame->width <= kMaxGainmapSide && frame->height <= kMaxGainmapSide;
  }
};

// ---- XMP, read with expat ----

// Separates a namespace URI from the local name in the names expat reports;
// it cannot occur in a well-formed XML name or URI.
constexpr char kNsSeparator = '\x01';
// Elements deeper than this end the parse: XMP is shallow.
constexpr std::size_t kMaxXmlDepth = 64;
// Longest text kept for one property value.
constexpr std::size_t kMaxValueText = 256;

// The URI and the local part of a name as expat reports it.
std::pair<std::string_view, std::string_view> SplitName(const XML_Char* name) {
  const std::string_view s(name);
  const std::size_t sep = s.find(kNsSeparator);
  if (sep == std::string_view::npos) return {{}, s};
  return {s.substr(0, sep), s.substr(sep + 1)};
}

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimXml(std::string_view s) {
  while (!s.empty() && IsXmlSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsXmlSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The packet of an XMP segment's payload: the signature and trailing NULs off.
std::string_view XmpPacket(std::string_view payload) {
  std::string_view packet = payload.substr(kXmpSignature.size());
  while (!packet.empty() && packet.back() == '\0') packet.remove_suffix(1);
  return packet;
}

// One expat parser with namespace processing and without DTDs: XMP has no use
// for a DOCTYPE, so one ends the parse as a failure before any entity
// declaration in it (the root of entity-expansion attacks) is read. The
// handlers receive the parser; their state is its user data.
class XmlParser {
 public:
  explicit XmlParser(void* state) : parser_(XML_ParserCreateNS(nullptr, kNsSeparator)) {
    if (!parser_) return;
    XML_SetUserData(parser_, state);
    XML_UseParserAsHandlerArg(parser_);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetStartDoctypeDeclHandler(parser_, RefuseDoctype);
  }
  ~XmlParser() {
    if (parser_) XML_ParserFree(parser_);
  }
  XmlParser(const XmlParser&) = delete;
  XmlParser& operator=(const XmlParser&) = delete;

  XML_Parser get() const { return parser_; }

  // Parses the whole text; false on any error, including a handler's stop.
  bool Parse(std::string_view text) {
    if (!parser_ || text.size() > static_cast<std::size_t>(INT_MAX)) return false;
    return XML_Parse(parser_, text.data(), static_cast<int>(text.size()), XML_TRUE) ==
           XML_STATUS_OK;
  }

 private:
  static void RefuseDoctype(void* parser, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    XML_StopParser(static_cast<XML_Parser>(parser), XML_FALSE);
  }

  XML_Parser parser_;
};

// Whether an XMP packet declares the hdrgm or GContainer namespace: the
// primary's way of saying that a gain map follows. A packet that is not
// well-formed declares nothing.
bool DeclaresGainmapNamespace(std::string_view packet) {
  struct State {
    bool found = false;
  } state;
  XmlParser xml(&state);
  if (!xml.get()) return false;
  XML_SetStartNamespaceDeclHandler(xml.get(), [](void* p, const XML_Char*, const XML_Char* uri) {
    auto parser = static_cast<XML_Parser>(p);
    if (!uri) return;
    const std::string_view u(uri);
    if (u == kHdrgmNs || u == kContainerNs) {
      static_cast<State*>(XML_GetUserData(parser))->found = true;
      XML_StopParser(parser, XML_FALSE);
    }
  });
  xml.Parse(packet);
  return state.found;
}

// The hdrgm properties, in the order the writer emits them.
enum Property {
  kVersion,
  kGainMapMin,
  kGainMapMax,
  kGamma,
  kOffsetSdr,
  kOffsetHdr,
  kCapacityMin,
  kCapacityMax,
  kBaseIsHdr,
  kPropertyCount,
};
constexpr std::array<std::string_view, kPropertyCount> kPropertyNames = {
    "Version",        "GainMapMin",     "GainMapMax",         "Gamma", "OffsetSDR", "OffsetHDR",
    "HDRCapacityMin", "HDRCapacityMax", "BaseRenditionIsHDR",
};

int PropertyIndex(std::string_view local) {
  for (int p = 0; p < kPropertyCount; ++p)
    if (kPropertyNames[p] == local) return p;
  return -1;
}

// A property as written: one text, or the items of an rdf:Seq.
struct XmpValue {
  bool seq = false;
  std::vector<std::string> items;
};

// Collects the hdrgm properties of the first rdf:Description that carries
// any, as attributes or as child elements (a text, or an rdf:Seq of rdf:li
// texts). Anything else inside a property element fails the parse.
class HdrgmCollector {
 public:
  std::array<std::optional<XmpValue>, kPropertyCount> values;
  bool failed = false;

  bool Parse(std::string_view packet) {
    XmlParser xml(this);
    if (!xml.get()) return false;
    XML_SetElementHandler(xml.get(), Start, End);
    XML_SetCharacterDataHandler(xml.get(), Text);
    return xml.Parse(packet) && !failed;
  }

 private:
  enum Kind : std::uint8_t { kOther, kDescription };

  static HdrgmCollector& Of(void* parser) {
    return *static_cast<HdrgmCollector*>(XML_GetUserData(static_cast<XML_Parser>(parser)));
  }
  void Stop(void* parser) {
    failed = true;
    XML_StopParser(static_cast<XML_Parser>(parser), XML_FALSE);
  }
  void Store(int p, XmpValue v) {
    if (p >= 0 && !values[p]) values[p] = std::move(v);  // the first one counts
  }

  static void Start(void* parser, const XML_Char* name, const XML_Char** attrs) {
    HdrgmCollector& c = Of(parser);
    if (c.failed) return;
    if (c.kinds_.size() >= kMaxXmlDepth) return c.Stop(parser);
    const auto [uri, local] = SplitName(name);
    const int depth = static_cast<int>(c.kinds_.size()) + 1;  // of this element
    if (c.capturing_) {
      c.kinds_.push_back(kOther);
      if (c.property_ < 0) return;  // an unknown hdrgm property: skipped whole
      const int below = depth - c.propertyDepth_;
      if (below == 1 && uri == kRdfNs && local == "Seq" && !c.value_.seq &&
          TrimXml(c.text_).empty()) {
        c.value_.seq = true;
      } else if (below == 2 && uri == kRdfNs && local == "li" && c.value_.items.size() < 3) {
        c.value_.items.emplace_back();
      } else {
        c.Stop(parser);
      }
      return;
    }
    const bool parentIsDescription = !c.kinds_.empty() && c.kinds_.back() == kDescription;
    if (uri == kRdfNs && local == "Description") {
      c.kinds_.push_back(kDescription);
      if (c.chosen_ >= 0) return;
      bool any = false;
      for (const XML_Char** a = attrs; *a; a += 2) {
        const auto [aUri, aLocal] = SplitName(a[0]);
        if (aUri != kHdrgmNs) continue;
        any = true;
        if (std::char_traits<XML_Char>::length(a[1]) > kMaxValueText) return c.Stop(parser);
        c.Store(PropertyIndex(aLocal), XmpValue{false, {std::string(a[1])}});
      }
      if (any) c.chosen_ = depth;
      return;
    }
    c.kinds_.push_back(kOther);
    if (uri == kHdrgmNs && parentIsDescription && (c.chosen_ < 0 || c.chosen_ == depth - 1)) {
      c.chosen_ = depth - 1;
      c.capturing_ = true;
      c.property_ = PropertyIndex(local);
      c.propertyDepth_ = depth;
      c.value_ = {};
      c.text_.clear();
    }
  }

  static void End(void* parser, const XML_Char*) {
    HdrgmCollector& c = Of(parser);
    if (c.failed || c.kinds_.empty()) return;
    const int depth = static_cast<int>(c.kinds_.size());
    c.kinds_.pop_back();
    if (!c.capturing_ || depth != c.propertyDepth_) return;
    c.capturing_ = false;
    if (c.property_ < 0) return;
    if (!c.value_.seq)
      c.value_.items.assign(1, c.text_);
    else if (!TrimXml(c.text_).empty())
      return c.Stop(parser);
    c.Store(c.property_, std::move(c.value_));
  }

  static void Text(void* parser, const XML_Char* s, int len) {
    HdrgmCollector& c = Of(parser);
    if (c.failed || !c.capturing_ || c.property_ < 0 || len <= 0) return;
    const std::string_view text(s, static_cast<std::size_t>(len));
    const int below = static_cast<int>(c.kinds_.size()) - c.propertyDepth_;
    std::string* into = nullptr;
    if (below == 0) {
      into = &c.text_;
    } else if (below == 2 && !c.value_.items.empty()) {
      into = &c.value_.items.back();
    } else if (!TrimXml(text).empty()) {
      return c.Stop(parser);  // text between the rdf:li
    } else {
      return;
    }
    if (into->size() + text.size() > kMaxValueText) return c.Stop(parser);
    into->append(text);
  }

  std::vector<Kind> kinds_;  // the open elements
  int chosen_ = -1;          // depth of the rdf:Description read, once chosen
  bool capturing_ = false;   // inside a property element
  int property_ = -1;        // its index; -1 for an unknown name
  int propertyDepth_ = 0;
  XmpValue value_;
  std::string text_;  // its direct text
};

// A decimal number, parsed locale-independently; the whole text must be one.
std::optional<double> ParseNumber(std::string_view text) {
  text = TrimXml(text);
  if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Fills `out` with the property's three channel values; `fallback` when absent.
bool ChannelValues(const std::optional<XmpValue>& v, double fallback, std::array<double, 3>& out) {
  if (!v) {
    out.fill(fallback);
    return true;
  }
  if (!v->seq) {
    const auto x = ParseNumber(v->items[0]);
    if (!x) return false;
    out.fill(*x);
    return true;
  }
  if (v->items.size() != 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto x = ParseNumber(v->items[i]);
    if (!x) return false;
    out[i] = *x;
  }
  return true;
}

std::optional<double> ScalarValue(const std::optional<XmpValue>& v, double fallback) {
  if (!v) return fallback;
  if (v->seq) return std::nullopt;
  return ParseNumber(v->items[0]);
}

std::optional<std::string_view> ScalarText(const std::optional<XmpValue>& v) {
  if (!v || v->seq) return std::nullopt;
  return TrimXml(v->items[0]);
}

std::array<double, 3> Exp2(const std::array<double, 3>& v) {
  return {std::exp2(v[0]), std::exp2(v[1]), std::exp2(v[2])};
}

// The metadata of an hdrgm XMP packet (log2 values turned linear). Version
// "1.0", GainMapMax and HDRCapacityMax are required; BaseRenditionIsHDR must
// be absent or "False".
std::optional<UhdrMetadata> MetadataFromXmp(std::string_view packet) {
  HdrgmCollector c;
  if (!c.Parse(packet)) return std::nullopt;
  const auto& v = c.values;
  if (ScalarText(v[kVersion]) != "1.0") return std::nullopt;
  if (!v[kGainMapMax] || !v[kCapacityMax]) return std::nullopt;
  if (v[kBaseIsHdr] && ScalarText(v[kBaseIsHdr]) != "False") return std::nullopt;
  UhdrMetadata m;
  std::array<double, 3> min{}, max{};
  if (!ChannelValues(v[kGainMapMin], 0, min) || !ChannelValues(v[kGainMapMax], 0, max) ||
      !ChannelValues(v[kGamma], 1, m.gamma) ||
      !ChannelValues(v[kOffsetSdr], kUhdrDefaultOffset, m.offsetSdr) ||
      !ChannelValues(v[kOffsetHdr], kUhdrDefaultOffset, m.offsetHdr))
    return std::nullopt;
  const auto capMin = ScalarValue(v[kCapacityMin], 0);
  const auto capMax = ScalarValue(v[kCapacityMax], 0);
  if (!capMin || !capMax) return std::nullopt;
  m.minContentBoost = Exp2(min);
  m.maxContentBoost = Exp2(max);
  m.hdrCapacityMin = std::exp2(*capMin);
  m.hdrCapacityMax = std::exp2(*capMax);
  m.useBaseCg = 1;
  return m;
}

// ---- ISO 21496-1 ----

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
    if (!ok_ || b_.size() - at_ < n) {
      ok_ = false;
      return 0;
    }
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = v << 8 | At(b_, at_ + i);
    at_ += n;
    return v;
  }

  std::string_view b_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// The metadata of a full ISO block (the bytes after the namespace). Rejects a
// minimum_version other than 0, an HDR base (backward direction), a zero
// denominator and a block cut short; bytes after the last record are ignored.
std::optional<UhdrMetadata> MetadataFromIso(std::string_view block) {
  BlockReader r(block);
  const std::uint32_t minimumVersion = r.U16();
  r.U16();  // writer_version
  const std::uint32_t flags = r.U8();
  if (!r.ok() || minimumVersion != 0 || (flags & kIsoBackwardDirection)) return std::nullopt;
  const std::size_t channels = (flags & kIsoMultichannel) ? 3 : 1;
  bool zero = false;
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

// ---- MPF ----

struct MpEntry {
  std::uint32_t attribute = 0, size = 0, offset = 0;
};

// The MP entries of an APP2 "MPF\0" payload, either byte order. Offsets in the
// block count from its byte-order mark; tags may come in any order.
std::optional<std::vector<MpEntry>> ParseMpf(std::string_view payload) {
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
    return big ? BE16(t, i) : std::uint32_t{At(t, i + 1)} << 8 | At(t, i);
  };
  auto u32 = [&](std::size_t i) {
    return big ? u16(i) << 16 | u16(i + 2) : u16(i + 2) << 16 | u16(i);
  };
  const std::uint32_t ifd = u32(4);
  if (ifd > t.size() || t.size() - ifd < 2) return std::nullopt;
  const std::size_t count = u16(ifd);
  if (count > (t.size() - ifd - 2) / 12) return std::nullopt;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t e = ifd + 2 + 12 * i;
    if (u16(e) != 0xB002) continue;  // MPEntry
    const std::uint32_t bytes = u32(e + 4);
    const std::uint32_t at = u32(e + 8);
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

// ---- writing ----

// Shortest decimal that reads back as `v`: in plain notation, which every XMP
// reader parses, unless that is long (a value far from 1), then with an
// exponent.
std::string Decimal(double v) {
  v += 0.0;  // -0 becomes 0
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc() || r.ptr - buf > 24) r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

struct Fraction {
  std::int64_t num = 0;
  std::uint32_t den = 1;
  double value() const { return static_cast<double>(num) / den; }
};

// The best rational approximation of `v` by continued fractions, stopping
// when exact or when the next convergent would leave the field's range
// (numerator int32 or uint32, denominator uint32).
std::optional<Fraction> ToFraction(double v, bool isSigned) {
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
    if (rest == 0 || double(h) / double(k) == target) break;
    x = 1 / rest;
  }
  const auto num = static_cast<std::int64_t>(bestH);
  return Fraction{v < 0 ? -num : num, static_cast<std::uint32_t>(bestK)};
}

// The ISO record values as fractions, per channel: gain_map_min, gain_map_max,
// gamma, base_offset, alternate_offset.
struct IsoFractions {
  Fraction base, alternate;
  std::array<std::array<Fraction, 5>, 3> ch;
};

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

// The fractions of valid metadata, if they still give valid metadata (the
// values a reader of the ISO block will see).
std::optional<IsoFractions> StorableFractions(const UhdrMetadata& m) {
  if (!validUhdrMetadata(m)) return std::nullopt;
  auto fractions = IsoFractionsOf(m);
  if (!fractions || !validUhdrMetadata(MetadataOf(*fractions, m.useBaseCg))) return std::nullopt;
  return fractions;
}

void PutBE16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>((v >> 8) & 0xFF));
  s.push_back(static_cast<char>(v & 0xFF));
}

void PutBE32(std::string& s, std::uint32_t v) {
  PutBE16(s, v >> 16);
  PutBE16(s, v & 0xFFFF);
}

void PutFraction(std::string& s, const Fraction& f) {
  PutBE32(s, static_cast<std::uint32_t>(f.num));  // two's complement for a signed field
  PutBE32(s, f.den);
}

// A whole segment: marker, length, `payload` (at most 65533 bytes).
std::string Segment(std::uint8_t marker, std::string_view payload) {
  std::string s;
  s.reserve(payload.size() + 4);
  s.push_back('\xFF');
  s.push_back(static_cast<char>(marker));
  PutBE16(s, static_cast<std::uint32_t>(payload.size() + 2));
  s.append(payload);
  return s;
}

std::string IsoVersionSegment() {
  std::string payload(kIsoSignature);
  PutBE16(payload, 0);  // minimum_version
  PutBE16(payload, 0);  // writer_version
  return Segment(kAPP2, payload);
}

std::string IsoFullSegment(const IsoFractions& f, bool multichannel, bool useBaseCg) {
  std::string payload(kIsoSignature);
  PutBE16(payload, 0);  // minimum_version
  PutBE16(payload, 0);  // writer_version
  payload.push_back(static_cast<char>((multichannel ? kIsoMultichannel : 0) |
                                      (useBaseCg ? kIsoUseBaseColourSpace : 0)));
  PutFraction(payload, f.base);
  PutFraction(payload, f.alternate);
  for (std::size_t c = 0; c < (multichannel ? 3u : 1u); ++c)
    for (const Fraction& q : f.ch[c]) PutFraction(payload, q);
  return Segment(kAPP2, payload);
}

constexpr std::string_view kXmpHead =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
    "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">";
constexpr std::string_view kXmpTail = "</rdf:RDF></x:xmpmeta>";

std::string XmpSegment(std::string_view packet) {
  return Segment(kAPP1, std::string(kXmpSignature) + std::string(packet));
}

// The gain map's hdrgm XMP in the attribute form; a per-channel property
// whose three values differ becomes an element holding an rdf:Seq. The
// rdf:Description is self-closing when there is none, which the simplest
// readers need.
std::string GainmapXmp(const UhdrMetadata& m) {
  auto log2Of = [](const std::array<double, 3>& v) {
    return std::array<double, 3>{std::log2(v[0]), std::log2(v[1]), std::log2(v[2])};
  };
  const std::pair<Property, std::array<double, 3>> channels[] = {
      {kGainMapMin, log2Of(m.minContentBoost)},
      {kGainMapMax, log2Of(m.maxContentBoost)},
      {kGamma, m.gamma},
      {kOffsetSdr, m.offsetSdr},
      {kOffsetHdr, m.offsetHdr}};
  std::string attrs, elements;
  for (const auto& [p, v] : channels) {
    const std::string name = "hdrgm:" + std::string(kPropertyNames[p]);
    if (v[0] == v[1] && v[1] == v[2]) {
      attrs += " " + name + "=\"" + Decimal(v[0]) + "\"";
      continue;
    }
    elements += "<" + name + "><rdf:Seq>";
    for (double x : v) elements += "<rdf:li>" + Decimal(x) + "</rdf:li>";
    elements += "</rdf:Seq></" + name + ">";
  }
  std::string xmp(kXmpHead);
  xmp += "<rdf:Description rdf:about=\"\" xmlns:hdrgm=\"";
  xmp += kHdrgmNs;
  xmp += "\" hdrgm:Version=\"1.0\"";
  xmp += attrs;
  xmp += " hdrgm:HDRCapacityMin=\"" + Decimal(std::log2(m.hdrCapacityMin)) + "\"";
  xmp += " hdrgm:HDRCapacityMax=\"" + Decimal(std::log2(m.hdrCapacityMax)) + "\"";
  xmp += " hdrgm:BaseRenditionIsHDR=\"False\"";
  xmp += elements.empty() ? "/>" : ">" + elements + "</rdf:Description>";
  xmp += kXmpTail;
  return xmp;
}

// The primary's XMP: hdrgm:Version says "gain map" to the Adobe-form readers,
// the GContainer directory gives the gain map's length.
std::string PrimaryXmp(std::size_t gainmapLength) {
  std::string xmp(kXmpHead);
  xmp += "<rdf:Description rdf:about=\"\" xmlns:hdrgm=\"";
  xmp += kHdrgmNs;
  xmp += "\" xmlns:Container=\"";
  xmp += kContainerNs;
  xmp += "\" xmlns:Item=\"";
  xmp += kItemNs;
  xmp +=
      "\" hdrgm:Version=\"1.0\"><Container:Directory><rdf:Seq>"
      "<rdf:li rdf:parseType=\"Resource\"><Container:Item Item:Semantic=\"Primary\" "
      "Item:Mime=\"image/jpeg\"/></rdf:li>"
      "<rdf:li rdf:parseType=\"Resource\"><Container:Item Item:Semantic=\"GainMap\" "
      "Item:Mime=\"image/jpeg\" Item:Length=\"";
  xmp += std::to_string(gainmapLength);
  xmp += "\"/></rdf:li></rdf:Seq></Container:Directory></rdf:Description>";
  xmp += kXmpTail;
  return xmp;
}

// The 90-byte big-endian MPF segment for two pictures: the primary of
// `primarySize` bytes at offset 0 and the gain map of `gainmapSize` bytes
// right after it. `mpfAt` is the file offset of the segment's FF.
std::string MpfSegment(std::size_t mpfAt, std::uint32_t primarySize, std::uint32_t gainmapSize) {
  std::string p(kMpfSignature);
  p += "MM\0*"sv;
  PutBE32(p, 8);       // index IFD, from the byte-order mark
  PutBE16(p, 3);       // entries
  PutBE16(p, 0xB000);  // MPFVersion: UNDEFINED, 4 bytes, "0100"
  PutBE16(p, 7);
  PutBE32(p, 4);
  p += "0100";
  PutBE16(p, 0xB001);  // NumberOfImages: LONG, 1, 2
  PutBE16(p, 4);
  PutBE32(p, 1);
  PutBE32(p, 2);
  PutBE16(p, 0xB002);  // MPEntry: UNDEFINED, 32 bytes at 50
  PutBE16(p, 7);
  PutBE32(p, 32);
  PutBE32(p, 50);
  PutBE32(p, 0);           // no attribute IFD
  PutBE32(p, 0x00030000);  // baseline primary
  PutBE32(p, primarySize);
  PutBE32(p, 0);  // the primary starts the file
  PutBE32(p, 0);  // two dependent-image numbers
  PutBE32(p, 0);
  PutBE32(p, gainmapSize);
  PutBE32(p, static_cast<std::uint32_t>(primarySize - (mpfAt + 8)));
  PutBE32(p, 0);
  return Segment(kAPP2, p);
}

// Where the first scan of a JPEG starts (its SOS segment) and where the
// JPEG ends (just past its EOI).
struct Extent {
  std::size_t sos = 0, end = 0;
};

// Walks a JPEG that the writer is given, handing `visit` the segments between
// its SOI and its first SOS. nullopt when it is not well-formed.
template <class Visit>
std::optional<Extent> WalkPicture(std::string_view jpeg, Visit&& visit) {
  Extent e;
  const auto header = Walk(jpeg, false, [&](const JpegSegment& s) {
    if (s.marker == kSOS) {
      e.sos = s.offset;
    } else if (s.marker != kSOI) {
      visit(s);
    }
  });
  const auto end = header ? Walk(jpeg, true) : std::nullopt;
  if (!end) return std::nullopt;
  e.end = *end;
  return e;
}

std::string_view Bytes(std::string_view jpeg, const JpegSegment& s) {
  return jpeg.substr(s.offset, s.end - s.offset);
}

// ---- reading ----

// The gain map at file[pos], if it is one (see readUhdr).
std::optional<UhdrGainmap> ReadCandidate(std::string_view file, std::size_t pos) {
  const std::string_view picture = file.substr(pos);
  HeaderFacts facts;
  if (!Walk(picture, false, [&facts](const JpegSegment& s) { facts.See(s); })) return std::nullopt;
  if (!facts.GainmapFrame()) return std::nullopt;
  std::optional<UhdrMetadata> m;
  if (facts.iso && facts.iso->payload.size() - kIsoSignature.size() >= 5) {
    m = MetadataFromIso(facts.iso->payload.substr(kIsoSignature.size()));
  } else if (facts.xmp) {
    m = MetadataFromXmp(XmpPacket(facts.xmp->payload));
  }
  // What the writer could not store again would fail the encode later.
  if (!m || !StorableFractions(*m)) return std::nullopt;
  const auto length = Walk(picture, true);
  if (!length) return std::nullopt;
  UhdrGainmap g;
  g.data.assign(picture.substr(0, *length));
  g.metadata = *m;
  return g;
}

}  // namespace

std::optional<std::vector<JpegSegment>> jpegHeader(std::string_view jpeg) {
  std::vector<JpegSegment> segments;
  if (!Walk(jpeg, false, [&segments](const JpegSegment& s) { segments.push_back(s); }))
    return std::nullopt;
  return segments;
}

std::optional<std::size_t> jpegLength(std::string_view jpeg) { return Walk(jpeg, true); }

bool validUhdrMetadata(const UhdrMetadata& m) {
  for (std::size_t c = 0; c < 3; ++c) {
    const double min = m.minContentBoost[c], max = m.maxContentBoost[c];
    if (!std::isfinite(min) || !std::isfinite(max) || !std::isfinite(m.gamma[c]) ||
        !std::isfinite(m.offsetSdr[c]) || !std::isfinite(m.offsetHdr[c]))
      return false;
    if (!(min > 0) || !(max >= min) || !(m.gamma[c] > 0) || !(m.offsetSdr[c] >= 0) ||
        !(m.offsetHdr[c] >= 0))
      return false;
  }
  return std::isfinite(m.hdrCapacityMin) && std::isfinite(m.hdrCapacityMax) &&
         m.hdrCapacityMin >= 1 && m.hdrCapacityMax > m.hdrCapacityMin;
}

std::optional<UhdrGainmap> readUhdr(std::string_view jpeg) {
  if (!StartsJpeg(jpeg)) return std::nullopt;

  // The primary header: a gain-map signal (an ISO block, an XMP packet
  // declaring the namespaces, an APP2 "MPF" even when it does not parse), the
  // first MPF index that parses, the frame size.
  HeaderFacts facts;
  bool signal = false;
  std::optional<std::vector<MpEntry>> mpf;
  std::size_t mpfAt = 0;
  const auto header = Walk(jpeg, false, [&](const JpegSegment& s) {
    facts.See(s);
    if (s.marker == kAPP2 && s.payload.starts_with("MPF"sv)) {
      signal = true;
      if (!mpf && (mpf = ParseMpf(s.payload))) mpfAt = s.offset;
    }
  });
  if (!header || !facts.frame) return std::nullopt;
  if (facts.iso || (facts.xmp && DeclaresGainmapNamespace(XmpPacket(facts.xmp->payload))))
    signal = true;
  if (!signal) return std::nullopt;
  const Frame frame = *facts.frame;
  const auto primaryEnd = Walk(jpeg, true);
  if (!primaryEnd) return std::nullopt;

  std::vector<std::size_t> tried;
  auto attempt = [&](std::size_t pos) -> std::optional<UhdrGainmap> {
    if (pos < *primaryEnd || pos > jpeg.size() || !StartsJpeg(jpeg.substr(pos)) ||
        std::find(tried.begin(), tried.end(), pos) != tried.end())
      return std::nullopt;
    tried.push_back(pos);
    auto g = ReadCandidate(jpeg, pos);
    if (g) {
      g->primaryWidth = frame.width;
      g->primaryHeight = frame.height;
    }
    return g;
  };
  if (mpf) {
    // Entry 0 is the primary; its size is often wrong and is not needed.
    for (std::size_t i = 1; i < mpf->size() && tried.size() < kMaxMpfCandidates; ++i) {
      const MpEntry& e = (*mpf)[i];
      if (((e.attribute >> 24) & 0x7) != 0 || (e.attribute & 0xFFFFFF) == 0x030000) continue;
      if (e.offset > jpeg.size() - (mpfAt + 8)) continue;  // past the end
      // Offsets count from the byte-order mark, 8 bytes after the marker's FF.
      if (auto g = attempt(mpfAt + 8 + e.offset)) return g;
    }
  }
  const std::size_t next = jpeg.find("\xFF\xD8\xFF"sv, *primaryEnd);
  if (next == std::string_view::npos) return std::nullopt;
  return attempt(next);
}

Expected<std::string> assembleUhdr(std::string_view primary, std::string_view gainmap,
                                   const UhdrMetadata& m) {
  if (!validUhdrMetadata(m)) return Fail(Refused("invalid gain-map metadata"));
  const auto fractions = StorableFractions(m);
  if (!fractions)
    return Fail(Refused("gain-map metadata out of the range of ISO 21496-1 fractions"));
  const bool writeXmp = m.useBaseCg != 0;
  bool multichannel = false;
  for (const auto* v :
       {&m.minContentBoost, &m.maxContentBoost, &m.gamma, &m.offsetSdr, &m.offsetHdr}) {
    if ((*v)[0] != (*v)[1] || (*v)[1] != (*v)[2]) multichannel = true;
  }

  // The secondary: our metadata, then the gain map's own segments less any
  // metadata block it carried itself.
  std::string secondary = "\xFF\xD8";
  if (writeXmp) secondary += XmpSegment(GainmapXmp(m));
  secondary += IsoFullSegment(*fractions, multichannel, writeXmp);
  HeaderFacts facts;
  const auto g = WalkPicture(gainmap, [&](const JpegSegment& s) {
    facts.See(s);
    if (!IsXmp(s) && !IsXmpExtension(s) && !IsIso(s) && !IsMpf(s)) secondary += Bytes(gainmap, s);
  });
  if (!g) return Fail(Refused("the gain map is not a well-formed JPEG"));
  if (!facts.GainmapFrame())
    return Fail(Refused("the gain map is not a JPEG of 1 or 3 components"));
  secondary += gainmap.substr(g->sos, g->end - g->sos);

  // The primary: leading JFIF/Exif, our blocks, then everything else it has
  // but its XMP (or only a stale gain-map XMP) and any MPF or ISO block.
  std::string lead, rest;
  bool leading = true, droppedXmp = false;
  const auto a = WalkPicture(primary, [&](const JpegSegment& s) {
    const bool jfifOrExif = (s.marker == kAPP0 && s.payload.starts_with(kJfifSignature)) ||
                            (s.marker == kAPP1 && s.payload.starts_with(kExifSignature));
    leading = leading && jfifOrExif;
    if (leading) {
      lead += Bytes(primary, s);
      return;
    }
    if (IsMpf(s) || IsIso(s)) return;
    if (IsXmp(s) && (writeXmp || DeclaresGainmapNamespace(XmpPacket(s.payload)))) {
      droppedXmp = true;
      return;
    }
    if (IsXmpExtension(s) && (writeXmp || droppedXmp)) return;
    rest += Bytes(primary, s);
  });
  if (!a) return Fail(Refused("the primary picture is not a well-formed JPEG"));
  const std::string_view scans = primary.substr(a->sos, a->end - a->sos);

  const std::size_t s = secondary.size();
  const std::string xmp = writeXmp ? XmpSegment(PrimaryXmp(s)) : std::string();
  const std::string iso = IsoVersionSegment();
  const std::size_t mpfAt = 2 + lead.size() + xmp.size() + iso.size();
  const std::size_t p = mpfAt + kMpfSegmentSize + rest.size() + scans.size();
  constexpr std::size_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  if (p > kMax32 || s > kMax32) return Fail(Refused("the pictures are too large for MPF"));

  std::string out;
  out.reserve(p + s);
  out += "\xFF\xD8";
  out += lead;
  out += xmp;
  out += iso;
  out += MpfSegment(mpfAt, static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(s));
  out += rest;
  out += scans;
  out += secondary;
  return out;
}

Expected<std::string> keepOnlyIcc(std::string_view jpeg) {
  std::string out = "\xFF\xD8";
  const auto picture = WalkPicture(jpeg, [&](const JpegSegment& s) {
    if (!IsApp(s.marker) || IsIcc(s)) out += Bytes(jpeg, s);
  });
  if (!picture) return Fail(Refused("not a well-formed JPEG"));
  out += jpeg.substr(picture->sos, picture->end - picture->sos);
  return out;
}

}  // namespace tessarind::imaging
