#pragma once

// Decoding image bytes with libvips: loader choice, format detection, and the
// reloads for a page, a density or a reduced size.
//
// libvips does not copy the bytes it decodes: every image returned here reads
// them lazily, so they must stay valid and unchanged while the image (or any
// image made from it) lives.

#include <cstdint>
#include <optional>
#include <string_view>

#include "imaging/errors.h"
#include "imaging/image_ref.h"
#include "imaging/types.h"

namespace tessarind::imaging {

// What the service reports about an opened image.
struct Metadata {
  imaging::Size Size;  // the decoded image (a multi-page format: its first page)
  ImageType Type = ImageType::UnknownType;  // the detected format
  std::string Space;                        // libvips's interpretation nickname, e.g. "srgb"
  std::int64_t Channels = 0;                // number of bands
  std::int64_t Orientation = 0;             // EXIF orientation 1..8; 0 when absent
  bool Alpha = false;                       // libvips's has-alpha test
  bool Profile = false;                     // an "icc-profile-data" field is present
  std::int64_t Pages = 1;                   // "n-pages", else 1; never below 1
};

// Loader options. Each is passed to libvips only when set.
struct LoadOptions {
  bool fail = false;                 // decode strictly: damage is an error
  std::optional<std::int64_t> page;  // 0-based page index
  std::optional<std::int64_t> dpi;   // SVG and PDF rendering density
  std::optional<std::int64_t> n;     // pages to load; -1 for all
};

struct Opened {
  ImageRef image;
  ImageType type = ImageType::UnknownType;
};

// Decodes `bytes` leniently and detects the format. Starts libvips if needed.
// Fails with ErrEmptyBuffer, or ErrUnsupportedFormat when no enabled loader
// decodes the bytes or the format is none of the ten.
Expected<Opened> open(std::string_view bytes);

// As open(), on a copy of `bytes` that the decoded image owns: the caller's
// bytes may go away at once, while the image and every image made from it
// can still read the copy.
Expected<Opened> openCopy(std::string_view bytes);

// The format of `bytes`, or UnknownType when they cannot be opened.
ImageType DetermineType(std::string_view bytes);

// Decodes with the JPEG loader for JPEG bytes, else with the loader libvips
// picks by content among the enabled ones. Errors are libvips's own.
Expected<ImageRef> decode(std::string_view bytes, const std::optional<LoadOptions>& options);

// The format of a decoded image: from its loader, telling AVIF from HEIF.
ImageType imageType(VipsImage* image, std::string_view bytes);

// Decodes strictly again for a page (counted from 1) or a density. Fails with
// ErrUnsupportedFormat.
Expected<ImageRef> openPage(std::string_view bytes, ImageType type, std::int64_t page,
                            std::int64_t density);

// The largest of 8, 4 and 2 not larger than `factor`; 1 below 2 and for NaN.
std::int64_t shrinkFactor(double factor) noexcept;

// Reloads JPEG or WebP at 1/factor of its size (WebP at 0-based page `page`
// when it is above 0). An empty image and no error for factor 1 and for other
// formats; a loader failure is returned as libvips's error.
Expected<ImageRef> shrinkOnLoad(std::string_view bytes, ImageType type, std::int64_t factor,
                                std::int64_t page);

Metadata metadataOf(VipsImage* image, ImageType type);

// An int metadata field of the image, 0 when absent or not an int.
int intField(VipsImage* image, const char* name);
// The EXIF orientation field of the image ("orientation"), 0 when absent.
int orientationOf(VipsImage* image);

// At least 3 bytes, starting FF D8 FF.
bool isJPEG(std::string_view bytes) noexcept;
// At least 12 bytes, "ftyp" at 4..7 and "avif" or "avis" at 8..11.
bool isAVIFBrand(std::string_view bytes) noexcept;

}  // namespace tessarind::imaging
