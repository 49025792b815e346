#pragma once

// The per-image processing pipeline: one decoded image (a still image or one
// frame of an animation) through orientation, geometry, the pixel limit,
// shrink-on-load, colour preparation, rotation, flips, zoom, resize, crop,
// smart crop, embed, extract, blur, watermarks, background flattening and
// padding, in that fixed order.
//
// Every step works on an ImageRef in place: an operation's result replaces the
// image in hand and releases the previous one; on failure the handle keeps the
// image that is still open, and the caller releases it.

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "imaging/errors.h"
#include "imaging/geometry.h"
#include "imaging/image_ref.h"
#include "imaging/types.h"

namespace tessarind::imaging {

struct Gainmap;  // gainmap.h

// What the steps of one run of the pipeline share besides the image: the
// caller's options, the focus point as fractions of the oriented size (when
// HasFocus), and the gain map that follows every geometric step of the
// picture (null: none; not owned).
struct PipelineContext {
  const Options& o;
  Gainmap* gain = nullptr;
  std::array<double, 2> focus{};
};

// Runs the whole pipeline. `buf` is the source's bytes (empty for frames and
// intermediate results), `source_type` its format (UnknownType without bytes).
// `o.Type` must already be the output type; `gain` (the travelling gain map,
// or null) follows every geometric step.
Status transformImage(ImageRef& image, std::string_view buf, ImageType source_type,
                      const Options& o, Gainmap* gain = nullptr);

// ErrResolutionTooBig when any size the pipeline will produce (the oriented
// source, the zoomed, scaled, embedded or padded image) has more pixels than
// o.MaxPixels (0 or below: no limit).
Status checkSize(const Options& o, const Geometry& g, std::int64_t w, std::int64_t h);

// The image's size once the EXIF orientation (unless NoAutoRotate) and the
// quarter turn `angle` are applied. Reads metadata only.
std::pair<std::int64_t, std::int64_t> orientedSize(VipsImage* image, std::int64_t angle,
                                                   const Options& o);

// Shrink-on-load from `buf` by the largest of 8, 4, 2 within the geometry's
// factor (not for kernel nearest), the gain map alike; CMYK to sRGB.
Status prepare(ImageRef& image, std::string_view buf, ImageType source_type,
               const PipelineContext& p, const Geometry& g);

// EXIF auto-rotation (unless NoAutoRotate), the quarter turn, flip, flop.
Status orient(ImageRef& image, std::int64_t angle, const PipelineContext& p);
Status flip(ImageRef& image, VipsDirection direction, const PipelineContext& p);

// Zoom, the geometry transform, blur, watermarks, flattening, padding.
Status apply(ImageRef& image, const Geometry& g, const PipelineContext& p);

// Scale, then crop, embed or extract as the geometry and options ask.
Status transform(ImageRef& image, const Geometry& g, const PipelineContext& p);
Status scale(ImageRef& image, const Geometry& g, const PipelineContext& p);
Status crop(ImageRef& image, const Geometry& g, const PipelineContext& p);
Status embed(ImageRef& image, const Geometry& g, const PipelineContext& p);
Status extract(ImageRef& image, const Geometry& g, const PipelineContext& p);

// Cuts or extends (with copies of the edge) to exactly w x h.
Status fitExactly(ImageRef& image, std::int64_t w, std::int64_t h);

// Adds Options.Padding around the image in the background colour (opaque
// white when none is given).
Status pad(ImageRef& image, const PipelineContext& p);

// Adds an opaque alpha band when `colour` is translucent, the image has none
// and the output type can carry one, so that new pixels can be translucent.
Status alphaFor(ImageRef& image, const Color& colour, const Options& o);

// The band values of `colour` for `image`: RGB, or its luminance for fewer
// than 3 bands; scaled to 16 bits for rgb16 and grey16; with the alpha value
// appended when `with_alpha` and the image has an alpha band.
std::vector<double> background(VipsImage* image, const Color& colour, bool with_alpha);

}  // namespace tessarind::imaging
