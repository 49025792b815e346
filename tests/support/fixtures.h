#pragma once

// Test images made with libvips in the test itself, and a few formats written
// byte by byte where libvips has no saver.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/image_ref.h"
#include "imaging/source.h"
#include "imaging/types.h"

namespace tessarind::testing {

using imaging::ImageRef;

// A w x h image of 8-bit bands (1-2 bands: b-w, 3-4: sRGB) whose pixels follow
// a fixed pattern that depends on x, y, the band and `seed`.
ImageRef Pattern(int width, int height, int bands = 3, int seed = 0);

// A w x h black image of 8-bit bands (1-2 bands: b-w, 3-4: sRGB) with a white
// mark_width x mark_height rectangle in its top-left corner: where it ends up
// shows how the image was turned, cut or scaled.
ImageRef Marked(int width, int height, int bands, int mark_width, int mark_height);

// A copy of `image` whose metadata the test may change without touching the
// original. Aborts the test program on failure.
ImageRef Copy(VipsImage* image);

// `frames` patterns of w x h stacked vertically, with "page-height" set: how
// libvips holds an animation or a multi-page image.
ImageRef Frames(int width, int height, int frames, int bands = 4);

// Encodes with the libvips saver that `suffix` names; options may follow in
// brackets, e.g. ".webp[lossless]". Aborts the test program on failure.
std::string Encode(VipsImage* image, const std::string& suffix);

// Pattern(width, height, bands, seed) as a libvips JPEG; `options` as in a
// saver suffix (".jpg[options]"), none by default.
std::string Jpeg(int width = 64, int height = 48, int bands = 3, const std::string& options = "",
                 int seed = 0);

// The same through a temporary file, for savers that cannot write to memory.
std::string EncodeViaFile(VipsImage* image, const std::string& suffix);

// Opens bytes as an engine source. Aborts the test program when they do not
// open.
imaging::Source Open(std::string bytes);

// Decodes bytes with libvips directly (not through the engine). The bytes must
// outlive the image. Empty on failure.
ImageRef Decode(std::string_view bytes, const std::string& options = "");

// Computes every pixel of the image; false when libvips fails on the way.
bool ComputePixels(VipsImage* image);

// The pixel value of band `band` at (x, y).
double PixelAt(VipsImage* image, int x, int y, int band = 0);

// The largest and the mean difference between two images' pixels over all
// bands.
double MaxAbsDiff(VipsImage* a, VipsImage* b);
double AvgAbsDiff(VipsImage* a, VipsImage* b);

// The integer field `name` of `image`, or `fallback` when it has none.
int IntField(VipsImage* image, const char* name, int fallback = -1);

// The bytes of one of libvips's built-in ICC profiles ("srgb", "p3", "cmyk").
std::string BuiltinProfile(const char* name);

// Formats libvips cannot write here, written by hand.
std::string Svg(int width, int height);
std::string Pdf(int pages, int width_pt, int height_pt);
std::string Bmp(int width, int height);
std::string Fits(int width, int height);

// An animated GIF of `frames` frames on a width x height canvas, each frame a
// single pixel: a file of a few bytes per frame that decodes to width x height
// x frames pixels.
std::string Gif(int width, int height, int frames);

// `jpeg` with its frame header saying `width`, `height` and `components`: a
// header that declares a size the file does not hold.
std::string WithJpegFrame(std::string jpeg, std::uint32_t width, std::uint32_t height,
                          std::uint8_t components);

// One sample of each of the ten formats the engine reads, with what opening it
// must report.
struct FormatSample {
  std::string name;
  std::string bytes;
  imaging::ImageType type;
  int width;
  int height;
  int bands;
  int pages;
  bool alpha;
  int orientation;  // libvips's savers write orientation 1 into EXIF where the format has it
};
const std::vector<FormatSample>& FormatSamples();

}  // namespace tessarind::testing
