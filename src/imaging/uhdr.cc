#include "imaging/uhdr.h"

#include <algorithm>
#include <limits>

#include "imaging/hdrgm_xmp.h"
#include "imaging/iso21496.h"
#include "imaging/jpeg_segments.h"
#include "imaging/mpf.h"

namespace tessarind::imaging {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kIccSignature = appSignature("ICC_PROFILE");
constexpr std::string_view kExifSignature = appSignature("Exif\0");
constexpr std::string_view kJfifSignature = appSignature("JFIF");

// libjpeg, which decodes the gain map later, refuses larger sides.
constexpr std::uint32_t kMaxGainmapSide = 65500;
// MPF entries walked as candidates at most: a hostile index cannot make the
// reader walk the file thousands of times.
constexpr std::size_t kMaxMpfCandidates = 8;

Error Refused(std::string_view why) {
  return Error(make_error_code(Errc::kVips), "uhdr: " + std::string(why));
}

bool IsApp(std::uint8_t marker) { return marker >= 0xE0 && marker <= 0xEF; }

// ---- what a header holds ----

struct Frame {
  std::uint32_t width = 0, height = 0, components = 0;
};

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
        frame = Frame{readBE16(s.payload, 3), readBE16(s.payload, 1), byteAt(s.payload, 5)};
    } else if (isIsoSegment(s) && !iso) {
      iso = s;
    } else if (isXmpSegment(s) && !xmp) {
      xmp = s;
    }
  }

  // A frame a gain map may have.
  bool GainmapFrame() const {
    return frame && (frame->components == 1 || frame->components == 3) && frame->width > 0 &&
           frame->height > 0 && frame->width <= kMaxGainmapSide && frame->height <= kMaxGainmapSide;
  }
};

// ---- the pictures the writer is given ----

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
  const auto header = walkJpeg(jpeg, false, [&](const JpegSegment& s) {
    if (s.marker == kJpegSOS) {
      e.sos = s.offset;
    } else if (s.marker != kJpegSOI) {
      visit(s);
    }
  });
  const auto end = header ? jpegLength(jpeg) : std::nullopt;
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
  if (!walkJpeg(picture, false, [&facts](const JpegSegment& s) { facts.See(s); }))
    return std::nullopt;
  if (!facts.GainmapFrame()) return std::nullopt;
  std::optional<UhdrMetadata> m;
  if (facts.iso && facts.iso->payload.size() - kIsoSignature.size() >= 5) {
    m = metadataFromIso(facts.iso->payload.substr(kIsoSignature.size()));
  } else if (facts.xmp) {
    m = metadataFromXmp(xmpPacket(facts.xmp->payload));
  }
  // What the writer could not store again would fail the encode later.
  if (!m || !storableFractions(*m)) return std::nullopt;
  const auto length = jpegLength(picture);
  if (!length) return std::nullopt;
  UhdrGainmap g;
  g.data.assign(picture.substr(0, *length));
  g.metadata = *m;
  return g;
}

}  // namespace

std::optional<UhdrGainmap> readUhdr(std::string_view jpeg) {
  if (!startsJpeg(jpeg)) return std::nullopt;

  // The primary header: a gain-map signal (an ISO block, an XMP packet
  // declaring the namespaces, an APP2 "MPF" even when it does not parse), the
  // first MPF index that parses, the frame size.
  HeaderFacts facts;
  bool signal = false;
  std::optional<std::vector<MpEntry>> mpf;
  std::size_t mpfAt = 0;
  const auto header = walkJpeg(jpeg, false, [&](const JpegSegment& s) {
    facts.See(s);
    if (s.marker == kJpegAPP2 && s.payload.starts_with("MPF"sv)) {
      signal = true;
      if (!mpf && (mpf = parseMpf(s.payload))) mpfAt = s.offset;
    }
  });
  if (!header || !facts.frame) return std::nullopt;
  if (facts.iso || (facts.xmp && declaresGainmapNamespace(xmpPacket(facts.xmp->payload))))
    signal = true;
  if (!signal) return std::nullopt;
  const Frame frame = *facts.frame;
  const auto primaryEnd = jpegLength(jpeg);
  if (!primaryEnd) return std::nullopt;

  std::vector<std::size_t> tried;
  auto attempt = [&](std::size_t pos) -> std::optional<UhdrGainmap> {
    if (pos < *primaryEnd || pos > jpeg.size() || !startsJpeg(jpeg.substr(pos)) ||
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
  const auto fractions = storableFractions(m);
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
  if (writeXmp) secondary += xmpSegment(gainmapXmp(m));
  secondary += isoFullSegment(*fractions, multichannel, writeXmp);
  HeaderFacts facts;
  const auto g = WalkPicture(gainmap, [&](const JpegSegment& s) {
    facts.See(s);
    if (!isXmpSegment(s) && !isXmpExtensionSegment(s) && !isIsoSegment(s) && !isMpfSegment(s))
      secondary += Bytes(gainmap, s);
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
    const bool jfifOrExif =
        isAppSegment(s, kJpegAPP0, kJfifSignature) || isAppSegment(s, kJpegAPP1, kExifSignature);
    leading = leading && jfifOrExif;
    if (leading) {
      lead += Bytes(primary, s);
      return;
    }
    if (isMpfSegment(s) || isIsoSegment(s)) return;
    if (isXmpSegment(s) && (writeXmp || declaresGainmapNamespace(xmpPacket(s.payload)))) {
      droppedXmp = true;
      return;
    }
    if (isXmpExtensionSegment(s) && (writeXmp || droppedXmp)) return;
    rest += Bytes(primary, s);
  });
  if (!a) return Fail(Refused("the primary picture is not a well-formed JPEG"));
  const std::string_view scans = primary.substr(a->sos, a->end - a->sos);

  const std::size_t s = secondary.size();
  const std::string xmp = writeXmp ? xmpSegment(primaryXmp(s)) : std::string();
  const std::string iso = isoVersionSegment();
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
  out += mpfSegment(mpfAt, static_cast<std::uint32_t>(p), static_cast<std::uint32_t>(s));
  out += rest;
  out += scans;
  out += secondary;
  return out;
}

Expected<std::string> keepOnlyIcc(std::string_view jpeg) {
  std::string out = "\xFF\xD8";
  const auto picture = WalkPicture(jpeg, [&](const JpegSegment& s) {
    if (!IsApp(s.marker) || isAppSegment(s, kJpegAPP2, kIccSignature)) out += Bytes(jpeg, s);
  });
  if (!picture) return Fail(Refused("not a well-formed JPEG"));
  out += jpeg.substr(picture->sos, picture->end - picture->sos);
  return out;
}

}  // namespace tessarind::imaging
