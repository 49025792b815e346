#pragma once

// Encoding: the colour step, the orientation baked in where the format needs
// it, and the libvips saver of the output format with the options' settings.
//
// Every libvips operation here gives a new image that takes the place of the
// one in `image`: after these calls the caller holds (and releases) the last
// image, also after an error.

#include <cstdint>
#include <string>

#include "imaging/errors.h"
#include "imaging/image_ref.h"
#include "imaging/types.h"

namespace tessarind::imaging {

// The whole encoding step. A saver failure is ErrEncode wrapped around the
// saver's error ("cannot encode image as <type>: <cause>"); a failure of the
// colour step or the rotation is libvips's error, unwrapped. `type` must be
// one that can be saved.
Expected<std::string> save(ImageRef& image, ImageType type, const Options& o);

// The colour step alone: through the embedded ICC profile to sRGB when
// NoProfile or StripMetadata asks for it, the profile dropped for NoProfile,
// then into the output colour space where libvips can convert the image.
Status convertColors(ImageRef& image, const Options& o);

// The saver call alone. Errors are the saver's own (libvips's).
Expected<std::string> encode(ImageRef& image, ImageType type, const Options& o);

// Encoder effort for a speed: `def` when speed <= 0, else 9 - speed.
std::int64_t effort(std::int64_t speed, std::int64_t def) noexcept;

// The effort passed to the saver of `type` for a speed, within the bounds that
// saver accepts (WebP 0..6, AVIF from 0, JPEG XL from 3); -1 for the savers
// that take no effort.
std::int64_t saverEffort(ImageType type, std::int64_t speed) noexcept;

// Removes the EXIF, XMP and ICC chunks of a WebP file (animations included)
// and clears their flags; other bytes are returned as they are.
std::string stripWebPMetadata(std::string webp);

}  // namespace tessarind::imaging
