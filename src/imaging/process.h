#pragma once

// The processing driver: output type, page checks, the decoded image of a
// Source (a page, a density or every frame decoded again when needed), the
// pipeline once or once per animation frame, the pixel limit over all frames,
// and then encoding (Source::Process) or a new unencoded Source
// (Source::Transform). Source::Process and Source::Transform are defined in
// process.cc.

#include <string>

#include "imaging/errors.h"
#include "imaging/image_ref.h"
#include "imaging/source.h"
#include "imaging/types.h"

namespace tessarind::imaging {

// Opens `bytes`, processes and encodes them, and closes the Source.
Expected<Result> Process(std::string bytes, Options o);

// The output type when none is asked for: the source's format when it can be
// saved, else PNG when the source has alpha, else JPEG.
ImageType defaultOutputType(const Source& source);

// JPEG output in sRGB: the only output that keeps a gain map.
bool keepsGainmap(const Options& o);

// Cuts an animation strip into its frames (one tall frame when "page-height"
// is missing or does not divide the height), runs the pipeline on each, checks
// the pixel limit over all frames before any pixel is computed, and computes
// the frames one by one into a new strip in memory with the first frame's
// metadata and "n-pages" and "page-height" set. Stops with ErrCancelled
// between frames once o.Cancel is raised; a frame whose pixels fail is an
// ErrEncode, as it is when an encoder computes them. On success the result
// replaces `image`; on failure `image` keeps the input.
Status transformFrames(ImageRef& image, const Options& o);

// One frame's size: (width, page height) for an animation with a page height,
// else the whole image.
Size frameSize(VipsImage* image, bool animated);

}  // namespace tessarind::imaging
