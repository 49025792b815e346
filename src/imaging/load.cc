/*
 * Turns raw image bytes into libvips images and names their format. open decodes with decode and
 * reads the type back from the loader's "vips-loader" nickname through imageType, so only bytes
 * some loader accepted get a type. decode sends JPEG to the JPEG loader, multi-frame JPEG XL (or
 * any JPEG XL frame choice) to jxlLoadFrames, and everything else to vips_image_new_from_buffer
 * with an option string. openPage and shrinkOnLoad decode the same bytes again once the type is
 * known, and metadataOf summarises a loaded image.
 */
#include "imaging/load.h"

#include <cmath>
#include <memory>
#include <string>

#include "imaging/jxl.h"
#include "imaging/vips.h"

namespace tessarind::imaging {
namespace {

// libvips wants a mutable pointer but only reads through it.
void* BufferOf(std::string_view bytes) { return const_cast<char*>(bytes.data()); }

// A text field of the image, or an empty view when it is missing.
std::string_view StringField(VipsImage* image, const char* name) {
  const char* value = nullptr;
  // A missing field returns at once. A field of another type makes vips_image_get_string fail, and
  // that error is discarded rather than passed on.
  if (vips_image_get_typeof(image, name) == 0) return {};
  if (vips_image_get_string(image, name, &value) != 0 || value == nullptr) {
    DiscardVipsError();
    return {};
  }
  // The view points into the image's own copy of the string, so it is valid only while the image
  // keeps that field.
  return value;
}

// The load options as a libvips option string, e.g. "[fail=true,page=2]".
std::string OptionString(const LoadOptions& o) {
  std::string s;
  // The first option opens with "[" and each later one adds ",". For example, n=3 with fail gives
  // "[n=3,fail=true]", and no options give "" with no brackets.
  auto add = [&s](const char* name, const std::string& value) {
    s.append(s.empty() ? "[" : ",").append(name).append("=").append(value);
  };
  if (o.n) add("n", std::to_string(*o.n));
  if (o.page) add("page", std::to_string(*o.page));
  if (o.dpi) add("dpi", std::to_string(*o.dpi));
  if (o.fail) add("fail", "true");
  if (!s.empty()) s.append("]");
  return s;
}

Expected<ImageRef> Loaded(int status, VipsImage* out) {
  ImageRef image = ImageRef::Adopt(out);  // whatever a failed call left is released
  if (status != 0) return Fail(VipsError());
  return image;
}

struct FormatName {
  std::string_view loader;  // the part of the loader's nickname before "load"
  ImageType type;
};

// HEIF is absent here because imageType has to tell AVIF from HEIF on its own.
constexpr FormatName kFormats[] = {
    {"jpeg", ImageType::JPEG}, {"png", ImageType::PNG},   {"webp", ImageType::WEBP},
    {"gif", ImageType::GIF},   {"tiff", ImageType::TIFF}, {"svg", ImageType::SVG},
    {"pdf", ImageType::PDF},   {"jxl", ImageType::JXL},
};

}  // namespace

Expected<Opened> open(std::string_view bytes) {
  Startup();
  if (bytes.empty()) return Fail(ErrEmptyBuffer);
  // No options means the fallback "[fail=true]", so a non-JPEG image is loaded strictly. A JPEG
  // still goes through the lenient JPEG call.
  auto image = decode(bytes, std::nullopt);
  if (!image) return Fail(ErrUnsupportedFormat);  // libvips's text is dropped
  const ImageType type = imageType(image->get(), bytes);
  if (type == ImageType::UnknownType) return Fail(ErrUnsupportedFormat);
  return Opened{std::move(*image), type};
}

Expected<Opened> openCopy(std::string_view bytes) {
  // The heap copy keeps its address after ownership moves to the image. If open fails, the
  // unique_ptr frees it.
  auto copy = std::make_unique<std::string>(bytes);
  auto opened = imaging::open(*copy);
  if (!opened) return opened;
  // The loader reads the bytes lazily for as long as its image lives: the
  // image owns them, and images made from it hold it.
  g_object_set_data_full(G_OBJECT(opened->image.get()), "tessarind-bytes", copy.release(),
                         [](gpointer p) { delete static_cast<std::string*>(p); });
  // The destroy function deletes the copy when the image object is finalised.
  return opened;
}

ImageType DetermineType(std::string_view bytes) {
  auto opened = imaging::open(bytes);
  return opened ? opened->type : ImageType::UnknownType;
}

Expected<ImageRef> decode(std::string_view bytes, const std::optional<LoadOptions>& options) {
  VipsImage* out = nullptr;
  if (isJPEG(bytes)) {
    // Always the plain JPEG loader, strictly only when asked to fail.
    if (options && options->fail) {
      // "shrink" 1 loads at full size. fail_on warning turns even a libjpeg warning into a
      // failure.
      const int status = vips_jpegload_buffer(BufferOf(bytes), bytes.size(), &out, "shrink", 1,
                                              "fail_on", VIPS_FAIL_ON_WARNING, nullptr);
      return Loaded(status, out);
    }
    const int status = vips_jpegload_buffer(BufferOf(bytes), bytes.size(), &out, nullptr);
    return Loaded(status, out);
  }
  if (isJXL(bytes)) {
    // This libvips reads one frame of a JPEG XL animation (the last), takes no
    // page or n option and reports no page count: animations, and any choice
    // of frames, go through libjxl.
    const bool selects = options && (options->page || options->n);
    auto frames = jxlFrameCount(bytes);
    // A still JPEG XL loaded without page or n falls through to libvips. If counting fails, the
    // error is dropped (740) and libvips gets its own try.
    if (frames && (*frames > 1 || selects)) {
      // With no options a 5-frame file loads as jxlLoadFrames(bytes, 0, 1): only frame 0.
      auto image = jxlLoadFrames(bytes, options && options->page ? *options->page : 0,
                                 options && options->n ? *options->n : 1);
      if (!image) return image;
      // A fresh image nobody else holds: its fields can be set in place.
      vips_image_set_string(image->get(), "vips-loader", "jxlload_buffer");
      // When n was not given, n-pages becomes the file's frame count, for example 5, and not the 1
      // frame decoded. Callers can then see how many pages exist.
      if (!(options && options->n))
        vips_image_set_int(image->get(), VIPS_META_N_PAGES, int(*frames));
      return image;
    }
    if (!frames) DiscardVipsError();
  }
  // Without options the load is strict.
  const std::string option_string = OptionString(options ? *options : LoadOptions{.fail = true});
  out = vips_image_new_from_buffer(bytes.data(), bytes.size(), option_string.c_str(), nullptr);
  return Loaded(out ? 0 : -1, out);
}

ImageType imageType(VipsImage* image, std::string_view bytes) {
  const std::string_view loader = StringField(image, "vips-loader");
  const auto at = loader.find("load");
  if (at == std::string_view::npos) return ImageType::UnknownType;
  const std::string_view format = loader.substr(0, at);
  if (format == "heif") {
    if (StringField(image, "heif-compression") == "av1") return ImageType::AVIF;
    return isAVIFBrand(bytes) ? ImageType::AVIF : ImageType::HEIF;
  }
  for (const auto& f : kFormats)
    if (f.loader == format) return f.type;
  return ImageType::UnknownType;
}

Expected<ImageRef> openPage(std::string_view bytes, ImageType type, std::int64_t page,
                            std::int64_t density) {
  LoadOptions options{.fail = true};
  // page is 1-based here: page 3 becomes option page 2. Page 1 or below leaves the loader's
  // default.
  if (page > 1 && hasPages(type)) options.page = page - 1;
  if (density > 0 && (type == ImageType::SVG || type == ImageType::PDF)) options.dpi = density;
  auto image = decode(bytes, options);
  // The libvips error text is dropped in favour of ErrUnsupportedFormat.
  if (!image) return Fail(ErrUnsupportedFormat);
  return image;
}

std::int64_t shrinkFactor(double factor) noexcept {
  // Takes the largest of 8, 4 and 2 that does not exceed factor: 5.3 gives 4 and 1.9 gives 1.
  for (const std::int64_t f : {8, 4, 2})
    if (static_cast<double>(f) <= factor) return f;  // false for NaN
  return 1;
}

Expected<ImageRef> shrinkOnLoad(std::string_view bytes, ImageType type, std::int64_t factor,
                                std::int64_t page) {
  // An empty ImageRef, not an error, is returned for factor 1 and for any type other than JPEG and
  // WebP.
  if (factor == 1) return ImageRef();
  VipsImage* out = nullptr;
  switch (type) {
    case ImageType::JPEG: {
      const int status = vips_jpegload_buffer(BufferOf(bytes), bytes.size(), &out, "shrink",
                                              static_cast<int>(factor), nullptr);
      return Loaded(status, out);
    }
    case ImageType::WEBP: {
      // WebP takes a scale instead of a shrink: factor 4 gives 0.25.
      const double scale = 1.0 / static_cast<double>(factor);
      const int status =
          page > 0
              ? vips_webpload_buffer(BufferOf(bytes), bytes.size(), &out, "scale", scale, "page",
                                     static_cast<int>(page), nullptr)
              : vips_webpload_buffer(BufferOf(bytes), bytes.size(), &out, "scale", scale, nullptr);
      return Loaded(status, out);
    }
    default: return ImageRef();
  }
}

Metadata metadataOf(VipsImage* image, ImageType type) {
  Metadata m;
  m.Size = {vips_image_get_width(image), vips_image_get_height(image)};
  m.Type = type;
  m.Space = interpretationNick(vips_image_get_interpretation(image));
  m.Channels = vips_image_get_bands(image);
  m.Orientation = orientationOf(image);
  m.Alpha = vips_image_hasalpha(image) != 0;
  m.Profile = vips_image_get_typeof(image, VIPS_META_ICC_NAME) != 0;
  // An image with no page count, or a count of 0, reports 1 page.
  m.Pages = std::max(1, vips_image_get_n_pages(image));
  return m;
}

int intField(VipsImage* image, const char* name) {
  int value = 0;
  // An absent field gives 0, so orientationOf returns 0 when there is no orientation tag.
  if (vips_image_get_typeof(image, name) == 0) return 0;
  if (vips_image_get_int(image, name, &value) != 0) {
    DiscardVipsError();
    return 0;
  }
  return value;
}

int orientationOf(VipsImage* image) { return intField(image, VIPS_META_ORIENTATION); }

bool isJPEG(std::string_view bytes) noexcept {
  // FF D8 is the JPEG start-of-image marker, and the FF after it begins the next marker.
  return bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xD8 &&
         static_cast<unsigned char>(bytes[2]) == 0xFF;
}

bool isAVIFBrand(std::string_view bytes) noexcept {
  // In an ISO BMFF file the "ftyp" box type sits at bytes 4..7 and its major brand at 8..11.
  // "avif" marks a still image and "avis" an image sequence.
  if (bytes.size() < 12 || bytes.substr(4, 4) != "ftyp") return false;
  const std::string_view brand = bytes.substr(8, 4);
  return brand == "avif" || brand == "avis";
}

}  // namespace tessarind::imaging
