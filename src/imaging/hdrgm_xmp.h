#pragma once

// The XMP of an UltraHDR file (APP1 segments): the gain map's Adobe "hdrgm"
// properties, read with expat from any bytes and written in the attribute
// form, and the primary's packet, which signals the gain map (hdrgm:Version)
// and gives its length (the GContainer directory).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "imaging/jpeg_segments.h"
#include "imaging/uhdr_metadata.h"

namespace tessarind::imaging {

inline constexpr std::string_view kXmpSignature = appSignature("http://ns.adobe.com/xap/1.0/");
inline constexpr std::string_view kXmpExtensionSignature =
    appSignature("http://ns.adobe.com/xmp/extension/");

bool isXmpSegment(const JpegSegment& s);
// The rest of a packet too large for one segment.
bool isXmpExtensionSegment(const JpegSegment& s);

// The packet of an XMP segment's payload: the signature and trailing NULs off.
std::string_view xmpPacket(std::string_view payload);

// Whether an XMP packet declares the hdrgm or GContainer namespace: the
// primary's way of saying that a gain map follows. A packet that is not
// well-formed declares nothing.
bool declaresGainmapNamespace(std::string_view packet);

// The metadata of an hdrgm XMP packet (log2 values turned linear), read from
// the first rdf:Description that carries hdrgm properties, as attributes or
// as elements (a text, or an rdf:Seq of three rdf:li texts). Version "1.0",
// GainMapMax and HDRCapacityMax are required; BaseRenditionIsHDR must be
// absent or "False". No DTD is read. nullopt when anything is missing,
// malformed, too deep or too long.
std::optional<UhdrMetadata> metadataFromXmp(std::string_view packet);

// The gain map's hdrgm packet in the attribute form; a per-channel property
// whose three values differ becomes an element holding an rdf:Seq. The
// rdf:Description is self-closing when there is none, which the simplest
// readers need.
std::string gainmapXmp(const UhdrMetadata& m);

// The primary's packet: hdrgm:Version says "gain map" to the Adobe-form
// readers, the GContainer directory gives the gain map's length.
std::string primaryXmp(std::size_t gainmapLength);

// The whole APP1 segment of `packet`.
std::string xmpSegment(std::string_view packet);

}  // namespace tessarind::imaging
