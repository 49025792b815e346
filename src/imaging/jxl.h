#pragma once

// JPEG XL animations on libjxl directly. This libvips writes a strip of frames
// as one tall still image and reads the first frame only; these calls read any
// run of frames and write a strip as an animation, holding frames the way
// libvips holds them for GIF and WebP: stacked vertically in one image, with
// "page-height" the height of one frame.

#include <vips/vips.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "imaging/errors.h"
#include "imaging/image_ref.h"

namespace tessarind::imaging {

// True for a bare JPEG XL codestream (FF 0A) or the ISO BMFF container
// (00 00 00 0C 'J' 'X' 'L' ' ' 0D 0A 87 0A).
bool isJXL(std::string_view bytes) noexcept;

// The number of frames a viewer shows: the animation frames, 1 for a still
// image (however many layers it is composed of). Reads the headers only and
// decodes no pixels. Fails with Errc::kVips for bytes that are no JPEG XL or
// that libjxl rejects, a truncated file included.
Expected<std::int64_t> jxlFrameCount(std::string_view bytes);

// Decodes `n` frames starting at 0-based frame `page` (n = -1: every frame
// from `page` on) into one image of the frames stacked vertically. The result
// is 8-bit uchar, 1 band (b-w), 2 (b-w + alpha), 3 (srgb) or 4 (srgb + alpha)
// as the file has them, alpha not premultiplied, orientation applied.
//
// Metadata: for an animated file, "page-height" (the frame height), "n-pages"
// (the frames in this image, i.e. the frames decoded, not those in the file),
// "delay" (int array, milliseconds per frame of this image) and "loop" (the
// file's loop count, 0 = forever). "icc-profile-data" is set when the pixels
// are in a colour space other than plain sRGB (or grey with the sRGB curve):
// the file's own profile, or the one libjxl describes for its encoded space.
//
// Strict: a decode error, a truncated file, page < 0, page past the last
// frame, n = 0 or n < -1, or fewer than `n` frames from `page` on fail with
// Errc::kVips. So does a frame above 2^28 pixels or a result above 1 GiB,
// before anything that size is allocated. The result owns its pixels: `bytes`
// may go away as soon as this returns.
Expected<ImageRef> jxlLoadFrames(std::string_view bytes, std::int64_t page, std::int64_t n);

struct JxlAnimationOptions {
  // libvips's quality scale 1..100, turned into a butteraugli distance as
  // this libvips's jxlsave does. Ignored when lossless.
  int quality = 75;
  // Lossless: distance 0, and the pixels kept in their own colour space.
  bool lossless = false;
  // libjxl's encoding effort, 1 (fastest) to 9 (smallest).
  int effort = 7;
};

// Encodes an animation strip (height = "page-height" x frames) as an animated
// JPEG XL, one frame per page. The strip is first made 8-bit b-w or sRGB with
// at most 4 bands when it is not (16-bit, other colour spaces); alpha is the
// second or fourth band.
//
// Each frame lasts its entry of "delay" in milliseconds (100 where the array is
// absent or short; a delay below 1 ms is written as 1 ms, since a zero-length
// frame is merged into the next one and the page would be lost), and the
// animation repeats "loop" times (absent or below 1: forever). The colour
// profile is "icc-profile-data" when present and made for the strip's kind of
// pixels (grey or RGB), else sRGB; a profile that no longer describes the
// pixels after the colour conversion above is dropped too.
//
// Fails with Errc::kVips for a null strip, a strip without a usable
// "page-height" (absent, <= 0 or not dividing the height), quality outside
// 1..100, effort outside 1..9, more than 4 bands, or a libvips or libjxl
// failure (a malformed profile included). Only real animations come here: a
// still image goes through the ordinary saver.
Expected<std::string> jxlSaveAnimation(VipsImage* strip, const JxlAnimationOptions& o);

}  // namespace tessarind::imaging
