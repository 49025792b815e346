/*
 * Builds test images with libvips, encodes and decodes them, measures pixel differences, and
 * writes some formats byte by byte. Each libvips result is handed at once to ImageRef::Adopt or
 * GPtr, so it is released on every path. A libvips failure while building a fixture calls Die,
 * which prints the libvips error and aborts. Decode and ComputePixels instead report failure to
 * the caller. FormatSamples encodes one sample per format once and keeps it for the program's
 * life.
 */
#include "support/fixtures.h"

#include <vips/vips.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

#include <unistd.h>

#include "imaging/errors.h"
#include "imaging/jpeg_segments.h"
#include "imaging/vips_owners.h"

namespace tessarind::testing {
namespace {

using imaging::GPtr;

[[noreturn]] void Die(const char* what) {
  // vips_error_buffer_copy returns an owned copy of the error text, which GPtr frees after
  // printing.
  const GPtr<char> err(vips_error_buffer_copy());
  std::fprintf(stderr, "fixture failure: %s: %s\n", what, err ? err.get() : "");
  std::abort();
}

// |a - b| per pixel and band.
ImageRef AbsDiff(VipsImage* a, VipsImage* b) {
  // vips_subtract of 8-bit images gives a signed result, so negative differences survive until
  // vips_abs.
  VipsImage* diff = nullptr;
  if (vips_subtract(a, b, &diff, nullptr)) Die("subtract");
  ImageRef d = ImageRef::Adopt(diff);
  VipsImage* magnitude = nullptr;
  if (vips_abs(d.get(), &magnitude, nullptr)) Die("abs");
  return ImageRef::Adopt(magnitude);
}

void PutLE(std::string& s, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

}  // namespace

ImageRef Pattern(int width, int height, int bands, int seed) {
  std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * bands);
  size_t i = 0;
  // For seed 0, pixel (1, 0) has 7 in band 0 and 57 in band 1; the modulo wraps values past 255.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int b = 0; b < bands; ++b)
        pixels[i++] = static_cast<unsigned char>((x * 7 + y * 3 + b * 50 + seed * 31) % 256);
  // libvips copies the pixels, so the local vector may go when this returns.
  VipsImage* image = vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height,
                                                     bands, VIPS_FORMAT_UCHAR);
  if (!image) Die("new_from_memory_copy");
  ImageRef raw = ImageRef::Adopt(image);
  VipsImage* typed = nullptr;
  const VipsInterpretation space = bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  if (vips_copy(raw.get(), &typed, "interpretation", space, nullptr)) Die("copy");
  return ImageRef::Adopt(typed);
}

ImageRef Marked(int width, int height, int bands, int mark_width, int mark_height) {
  VipsImage* black = nullptr;
  if (vips_black(&black, width, height, "bands", bands, nullptr)) Die("black");
  ImageRef image = ImageRef::Adopt(black);
  const VipsInterpretation space = bands <= 2 ? VIPS_INTERPRETATION_B_W : VIPS_INTERPRETATION_sRGB;
  // The second step runs only when the first succeeded; either failure ends in Die.
  auto s = imaging::Replace(
      image, [](VipsImage* in, VipsImage** out) { return vips_cast_uchar(in, out, nullptr); });
  if (s)
    s = imaging::Replace(image, [space](VipsImage* in, VipsImage** out) {
      return vips_copy(in, out, "interpretation", space, nullptr);
    });
  if (!s) Die("marked image");
  std::vector<double> white(static_cast<size_t>(bands), 255);
  // Draws in place on `image`: the rectangle starts at the origin and takes value 255 in every
  // band.
  if (vips_draw_rect(image.get(), white.data(), bands, 0, 0, mark_width, mark_height, "fill", TRUE,
                     nullptr))
    Die("draw_rect");
  return image;
}

ImageRef Copy(VipsImage* image) {
  VipsImage* out = nullptr;
  if (vips_copy(image, &out, nullptr)) Die("copy");
  return ImageRef::Adopt(out);
}

ImageRef Frames(int width, int height, int frames, int bands) {
  std::vector<ImageRef> pages;
  std::vector<VipsImage*> raw;
  for (int f = 0; f < frames; ++f) {
    pages.push_back(Pattern(width, height, bands, f));
    // `pages` keeps each pattern alive while `raw` lends its pointer to vips_arrayjoin.
    raw.push_back(pages.back().get());
  }
  VipsImage* joined = nullptr;
  // "across" 1 puts one image per row, so 3 frames of 40 x 30 make a 40 x 90 image with
  // page-height 30.
  if (vips_arrayjoin(raw.data(), &joined, frames, "across", 1, nullptr)) Die("arrayjoin");
  ImageRef out = ImageRef::Adopt(joined);
  vips_image_set_int(out.get(), "page-height", height);
  return out;
}

std::string Encode(VipsImage* image, const std::string& suffix) {
  void* buf = nullptr;
  size_t len = 0;
  if (vips_image_write_to_buffer(image, suffix.c_str(), &buf, &len, nullptr)) Die(suffix.c_str());
  // libvips allocates the saved buffer; GPtr frees it once the bytes are copied into the string.
  const GPtr<void> saved(buf);
  return std::string(static_cast<const char*>(saved.get()), len);
}

std::string Jpeg(int width, int height, int bands, const std::string& options, int seed) {
  return Encode(Pattern(width, height, bands, seed).get(),
                options.empty() ? ".jpg" : ".jpg[" + options + "]");
}

std::string EncodeViaFile(VipsImage* image, const std::string& suffix) {
  char name[] = "/tmp/tessarind-fixture-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) Die("mkstemp");
  close(fd);
  // The saver is chosen by the suffix of `path`, so the file written is name plus suffix. The
  // empty file that mkstemp created under `name` is removed as well.
  const std::string path = name + suffix;
  if (vips_image_write_to_file(image, path.c_str(), nullptr)) Die(suffix.c_str());
  std::ifstream in(path, std::ios::binary);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  std::remove(name);
  return out;
}

imaging::Source Open(std::string bytes) {
  auto source = imaging::NewSource(std::move(bytes));
  if (!source) {
    std::fprintf(stderr, "fixture failure: cannot open the bytes: %s\n",
                 source.error().message().c_str());
    std::abort();
  }
  return std::move(*source);
}

ImageRef Decode(std::string_view bytes, const std::string& options) {
  VipsImage* image =
      vips_image_new_from_buffer(bytes.data(), bytes.size(), options.c_str(), nullptr);
  // Clears the libvips error buffer; ImageRef::Adopt then receives null, and the result is empty.
  if (!image) imaging::DiscardVipsError();
  return ImageRef::Adopt(image);
}

bool ComputePixels(VipsImage* image) {
  double avg = 0;
  // vips_avg has to read every pixel, which forces the whole pipeline to run; the average itself
  // is dropped.
  if (vips_avg(image, &avg, nullptr) != 0) {
    imaging::DiscardVipsError();
    return false;
  }
  return true;
}

double PixelAt(VipsImage* image, int x, int y, int band) {
  double* values = nullptr;
  int n = 0;
  if (vips_getpoint(image, &values, &n, x, y, nullptr)) Die("getpoint");
  const GPtr<double> owned(values);
  // Gives -1 when `band` is not below the number of bands returned.
  return band < n ? owned.get()[band] : -1;
}

double MaxAbsDiff(VipsImage* a, VipsImage* b) {
  double max = 0;
  if (vips_max(AbsDiff(a, b).get(), &max, nullptr)) Die("max");
  return max;
}

double AvgAbsDiff(VipsImage* a, VipsImage* b) {
  double avg = 0;
  if (vips_avg(AbsDiff(a, b).get(), &avg, nullptr)) Die("avg");
  return avg;
}

int IntField(VipsImage* image, const char* name, int fallback) {
  int value = fallback;
  // vips_image_get_typeof gives 0 when the image has no field of that name.
  if (vips_image_get_typeof(image, name) == 0 || vips_image_get_int(image, name, &value) != 0)
    return fallback;
  return value;
}

std::string BuiltinProfile(const char* name) {
  VipsBlob* loaded = nullptr;
  if (vips_profile_load(name, &loaded, nullptr)) Die(name);
  // BlobRef releases the blob after its bytes are copied out.
  const imaging::BlobRef profile(loaded);
  return imaging::blobBytes(profile.get());
}

std::string Svg(int width, int height) {
  char text[512];
  // "%%" prints a single percent sign, so the rect fills the whole canvas; the text stays well
  // under 512 bytes for any int sizes.
  std::snprintf(text, sizeof text,
                "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\">"
                "<rect width=\"100%%\" height=\"100%%\" fill=\"#3060c0\" fill-opacity=\"0.5\"/>"
                "</svg>",
                width, height);
  return text;
}

std::string Pdf(int pages, int width_pt, int height_pt) {
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  // Objects are numbered from 1 in the order they are added, and each records its byte offset for
  // the cross-reference table.
  auto object = [&](const std::string& body) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  // 1: catalog, 2: page tree, then a page and its contents per page.
  std::string kids;
  // Page p becomes object 3 + 2p and its contents object 4 + 2p; with 2 pages the kids are "3 0 R
  // 5 0 R ".
  for (int p = 0; p < pages; ++p) kids += std::to_string(3 + 2 * p) + " 0 R ";
  object("<< /Type /Catalog /Pages 2 0 R >>");
  object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  for (int p = 0; p < pages; ++p) {
    const std::string box = "0 0 " + std::to_string(width_pt) + " " + std::to_string(height_pt);
    object("<< /Type /Page /Parent 2 0 R /MediaBox [" + box + "] /Contents " +
           std::to_string(4 + 2 * p) + " 0 R >>");
    // "rg" sets the RGB fill colour, red for even pages and blue for odd ones, and "re f" fills
    // the page box.
    const std::string stream = (p % 2 ? "0 0 1 rg " : "1 0 0 rg ") + box + " re f";
    object("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream +
           "\nendstream");
  }
  const size_t xref = pdf.size();
  // The table lists offsets.size() + 1 entries because entry 0 is the free head of the list; each
  // entry is a fixed 20-byte line.
  pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    pdf += line;
  }
  // startxref gives the byte offset of the "xref" line, recorded before that line was written.
  pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

std::string Bmp(int width, int height) {
  // Each pixel row is padded to a multiple of 4 bytes: width 5 needs 15 bytes and takes 16.
  const int row = (width * 3 + 3) / 4 * 4;
  const std::uint32_t data = static_cast<std::uint32_t>(row * height);
  std::string s = "BM";
  // 54 is the 14-byte file header plus the 40-byte info header, so pixel data starts right after
  // them.
  PutLE(s, 54 + data, 4);
  PutLE(s, 0, 4);
  PutLE(s, 54, 4);
  PutLE(s, 40, 4);
  PutLE(s, width, 4);
  // A positive height stores the rows bottom-up; 1 plane and 24 bits per pixel follow.
  PutLE(s, height, 4);
  PutLE(s, 1, 2);
  PutLE(s, 24, 2);
  // The six remaining info-header fields are 0: no compression, no stated image size, no
  // resolutions and no colour counts.
  for (int i = 0; i < 6; ++i) PutLE(s, 0, 4);
  // Every byte is 0x80, a mid grey in each channel.
  s.append(data, '\x80');
  return s;
}

std::string Gif(int width, int height, int frames) {
  std::string s = "GIF89a";
  PutLE(s, width, 2);
  PutLE(s, height, 2);
  s += std::string("\x80\x00\x00", 3);              // a global table of two colours
  s += std::string("\x00\x00\x00\xFF\xFF\xFF", 6);  // black, white
  s += std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19);  // loop forever
  for (int i = 0; i < frames; ++i) {
    s += std::string("\x21\xF9\x04\x04\x0A\x00\x00\x00", 8);  // 100 ms, frames kept
    s += '\x2C';                                              // a 1 x 1 frame at 0, 0
    PutLE(s, 0, 4);
    PutLE(s, 1, 2);
    PutLE(s, 1, 2);
    s += '\x00';
    s += std::string("\x02\x02\x44\x01\x00", 5);  // LZW: clear, colour 0, end
  }
  s += '\x3B';
  return s;
}

std::string WithJpegFrame(std::string jpeg, std::uint32_t width, std::uint32_t height,
                          std::uint8_t components) {
  const std::vector<imaging::JpegSegment> header = imaging::jpegHeader(jpeg).value();
  for (const imaging::JpegSegment& s : header)
    if (s.marker == 0xC0 || s.marker == 0xC2) {
      // The payload points into `jpeg`, so its distance from jpeg.data() is its offset. Only SOF0
      // and SOF2 are rewritten. In their payload, byte 0 is the sample precision, followed by
      // height and width as big-endian 16-bit values, then the component count.
      const std::size_t at = static_cast<std::size_t>(s.payload.data() - jpeg.data());
      jpeg[at + 1] = static_cast<char>(height >> 8), jpeg[at + 2] = static_cast<char>(height);
      jpeg[at + 3] = static_cast<char>(width >> 8), jpeg[at + 4] = static_cast<char>(width);
      jpeg[at + 5] = static_cast<char>(components);
    }
  return jpeg;
}

std::string Fits(int width, int height) {
  std::string header;
  auto card = [&header](const std::string& text) {
    std::string c = text;
    c.resize(80, ' ');
    header += c;
  };
  card("SIMPLE  =                    T");
  card("BITPIX  =                    8");
  card("NAXIS   =                    2");
  // Each card is padded to 80 characters, and fixed-format values end in column 30. So "NAXIS1  =
  // " plus 20 minus the digit count in spaces right-aligns the number.
  card("NAXIS1  = " + std::string(20 - std::to_string(width).size(), ' ') + std::to_string(width));
  card("NAXIS2  = " + std::string(20 - std::to_string(height).size(), ' ') +
       std::to_string(height));
  card("END");
  // The header is padded with spaces to one 2880-byte block of 36 cards.
  header.resize(2880, ' ');
  std::string data(static_cast<size_t>(width) * height, '\x40');
  // The data part is sized to one 2880-byte block, with zeros after the 0x40 pixels.
  data.resize(2880, '\0');
  return header + data;
}

const std::vector<FormatSample>& FormatSamples() {
  // The vector is built once, on the first call, through guarded initialisation of a local static.
  // It is never freed, so returned references stay valid until the program exits.
  static const std::vector<FormatSample>* samples = [] {
    using enum imaging::ImageType;
    auto* v = new std::vector<FormatSample>;
    ImageRef rgb = Pattern(64, 48, 3);
    ImageRef rgba = Pattern(64, 48, 4);
    ImageRef animation = Frames(40, 30, 3, 4);
    ImageRef pages = Frames(40, 30, 2, 3);
    // Fields follow FormatSample: name, bytes, type, width, height, bands, pages, alpha and
    // orientation. The webp sample, for example, is 40 x 30 with 4 bands and 3 pages from
    // `animation`.
    v->push_back({"jpeg", Encode(rgb.get(), ".jpg[Q=90,strip]"), JPEG, 64, 48, 3, 1, false, 0});
    v->push_back({"png", Encode(rgba.get(), ".png"), PNG, 64, 48, 4, 1, true, 0});
    v->push_back({"webp", Encode(animation.get(), ".webp"), WEBP, 40, 30, 4, 3, true, 1});
    v->push_back({"gif", Encode(animation.get(), ".gif"), GIF, 40, 30, 4, 3, true, 0});
    v->push_back({"tiff", Encode(pages.get(), ".tif"), TIFF, 40, 30, 3, 2, false, 1});
    v->push_back({"svg", Svg(100, 80), SVG, 100, 80, 4, 1, true, 0});
    v->push_back({"pdf", Pdf(2, 200, 100), PDF, 200, 100, 4, 2, true, 0});
    v->push_back({"heif", Encode(rgb.get(), ".heic[compression=hevc,bitdepth=8]"), HEIF, 64, 48, 3,
                  1, false, 0});
    v->push_back({"avif", Encode(rgb.get(), ".avif[compression=av1,bitdepth=8]"), AVIF, 64, 48, 3,
                  1, false, 0});
    v->push_back({"jxl", Encode(rgba.get(), ".jxl"), JXL, 64, 48, 4, 1, true, 1});
    return v;
  }();
  return *samples;
}

}  // namespace tessarind::testing
