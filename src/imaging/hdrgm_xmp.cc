#include "imaging/hdrgm_xmp.h"

#include <expat.h>

#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "imaging/ascii.h"

namespace tessarind::imaging {
namespace {

constexpr std::string_view kHdrgmNs = "http://ns.adobe.com/hdr-gain-map/1.0/";
constexpr std::string_view kContainerNs = "http://ns.google.com/photos/1.0/container/";
constexpr std::string_view kItemNs = "http://ns.google.com/photos/1.0/container/item/";
constexpr std::string_view kRdfNs = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";

// ---- reading, with expat ----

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

// Without XML white space (blank, tab, CR and LF) at either end.
std::string_view TrimXml(std::string_view s) { return trim(s, " \t\r\n"); }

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

// The property's three channel values; `fallback` for each when absent.
std::optional<std::array<double, 3>> ChannelValues(const std::optional<XmpValue>& v,
                                                   double fallback) {
  std::array<double, 3> out{};
  if (!v) {
    out.fill(fallback);
    return out;
  }
  if (!v->seq) {
    const auto x = ParseNumber(v->items[0]);
    if (!x) return std::nullopt;
    out.fill(*x);
    return out;
  }
  if (v->items.size() != 3) return std::nullopt;
  for (std::size_t i = 0; i < 3; ++i) {
    const auto x = ParseNumber(v->items[i]);
    if (!x) return std::nullopt;
    out[i] = *x;
  }
  return out;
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

constexpr std::string_view kXmpHead =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">"
    "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">";
constexpr std::string_view kXmpTail = "</rdf:RDF></x:xmpmeta>";

}  // namespace

bool isXmpSegment(const JpegSegment& s) { return isAppSegment(s, kJpegAPP1, kXmpSignature); }

bool isXmpExtensionSegment(const JpegSegment& s) {
  return isAppSegment(s, kJpegAPP1, kXmpExtensionSignature);
}

std::string_view xmpPacket(std::string_view payload) {
  std::string_view packet = payload.substr(kXmpSignature.size());
  while (!packet.empty() && packet.back() == '\0') packet.remove_suffix(1);
  return packet;
}

bool declaresGainmapNamespace(std::string_view packet) {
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

std::optional<UhdrMetadata> metadataFromXmp(std::string_view packet) {
  HdrgmCollector c;
  if (!c.Parse(packet)) return std::nullopt;
  const auto& v = c.values;
  if (ScalarText(v[kVersion]) != "1.0") return std::nullopt;
  if (!v[kGainMapMax] || !v[kCapacityMax]) return std::nullopt;
  if (v[kBaseIsHdr] && ScalarText(v[kBaseIsHdr]) != "False") return std::nullopt;
  const auto min = ChannelValues(v[kGainMapMin], 0);
  const auto max = ChannelValues(v[kGainMapMax], 0);
  const auto gamma = ChannelValues(v[kGamma], 1);
  const auto offsetSdr = ChannelValues(v[kOffsetSdr], kUhdrDefaultOffset);
  const auto offsetHdr = ChannelValues(v[kOffsetHdr], kUhdrDefaultOffset);
  if (!min || !max || !gamma || !offsetSdr || !offsetHdr) return std::nullopt;
  const auto capMin = ScalarValue(v[kCapacityMin], 0);
  const auto capMax = ScalarValue(v[kCapacityMax], 0);
  if (!capMin || !capMax) return std::nullopt;
  UhdrMetadata m;
  m.gamma = *gamma;
  m.offsetSdr = *offsetSdr;
  m.offsetHdr = *offsetHdr;
  m.minContentBoost = Exp2(*min);
  m.maxContentBoost = Exp2(*max);
  m.hdrCapacityMin = std::exp2(*capMin);
  m.hdrCapacityMax = std::exp2(*capMax);
  m.useBaseCg = 1;
  return m;
}

std::string gainmapXmp(const UhdrMetadata& m) {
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

std::string primaryXmp(std::size_t gainmapLength) {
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

std::string xmpSegment(std::string_view packet) {
  return jpegSegment(kJpegAPP1, std::string(kXmpSignature) + std::string(packet));
}

}  // namespace tessarind::imaging
