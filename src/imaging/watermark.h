#pragma once

// Text and image watermarks, laid on the image at its final size (after the
// geometry transform and the blur, before flattening and padding).

#include <cstdint>

#include "imaging/errors.h"
#include "imaging/image_ref.h"
#include "imaging/types.h"

namespace tessarind::imaging {

// The text watermark with its defaults applied for an image `image_width`
// wide: placement margin from the margin as given, font "sans 10", wrap width
// a sixth of the image, 150 dpi, margin = wrap width, opacity 0.25 (above 1:
// 1). Each only where the field is zero or empty.
Watermark withDefaults(Watermark w, std::int64_t image_width);

// Blends the text into the image through an opacity mask, tiled over the
// image, placed once, or as a single tile (NoReplicate). On success the blended
// image replaces `image`; on failure `image` keeps the input. Text whose
// rendering would surely hold more than `max_pixels` (0 or below: no limit)
// fails with ErrResolutionTooBig before anything is rendered.
Status watermarkText(ImageRef& image, const Watermark& w, double max_pixels = 0);

// The fewest pixels the rendered text can cover: a quarter of an em square
// per character (the narrowest glyph and its line), from the size at the end
// of the font description ("sans bold 12" in points at w.DPI, "sans 30px" in
// pixels; none: 12 points). `w` has its defaults applied.
double textPixelsAtLeast(const Watermark& w);

// The one-band coverage mask of the text (coverage x opacity) for `image`:
// placed at its position, tiled to the image's size, or one tile cut to the
// image. `w` has its defaults applied.
Expected<ImageRef> textMask(VipsImage* image, const Watermark& w);

// Composites the overlay decoded from w.Buf over the image, tiled, placed or
// at (Left, Top); the image keeps its size, band count and band format.
// Fails with ErrEmptyBuffer or ErrUnsupportedFormat for overlay bytes that do
// not open, and with ErrResolutionTooBig for an overlay of more than
// `max_pixels` pixels (0 or less: no limit), before it is decoded.
Status watermarkImage(ImageRef& image, const WatermarkImage& w, double max_pixels = 0);

// The overlay of an image watermark, opened and prepared for an image
// `image_width` wide.
Expected<ImageRef> watermarkOverlay(std::int64_t image_width, const WatermarkImage& w,
                                    double max_pixels = 0);

// sRGB, scaled to Scale x the image width, with an alpha band scaled by the
// opacity.
Status prepareOverlay(ImageRef& overlay, std::int64_t image_width, const WatermarkImage& w);

// Converts to sRGB an image with fewer than 3 bands or in CMYK; else nothing.
Status toSRGB(ImageRef& image);

// Repeats the overlay over width x height with `margin` transparent pixels
// between copies, starting at the top-left corner.
Status tile(ImageRef& overlay, std::int64_t width, std::int64_t height, std::int64_t margin);

}  // namespace tessarind::imaging
