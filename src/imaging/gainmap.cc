/*
 * Carries an UltraHDR gain map alongside the base picture. openGainmap and newGainmap decode the
 * gain-map JPEG, record its metadata fields and the ratio of base width to gain-map width, and
 * precompute the per-band neutral values. The gainmap:: functions then repeat each geometric step
 * of the base picture, converting offsets and sizes from base pixels to gain-map pixels with
 * scaled(). attachGainmap resizes the picture to the output size divided by that ratio, re-encodes
 * it and writes it with the metadata onto a copy of the output image, where gainmapMetadata reads
 * the fields back.
 */
#include "imaging/gainmap.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "imaging/geometry.h"
#include "imaging/load.h"
#include "imaging/transform.h"
#include "imaging/vips.h"
#include "imaging/vips_owners.h"

namespace tessarind::imaging {
namespace {

// The field names key the arrays and doubles maps, are written onto the output image, and are read
// back by gainmapMetadata.
constexpr const char* kData = "gainmap-data";
constexpr const char* kMaxBoost = "gainmap-max-content-boost";
constexpr const char* kMinBoost = "gainmap-min-content-boost";
constexpr const char* kGamma = "gainmap-gamma";
constexpr const char* kOffsetSdr = "gainmap-offset-sdr";
constexpr const char* kOffsetHdr = "gainmap-offset-hdr";
constexpr const char* kCapacityMin = "gainmap-hdr-capacity-min";
constexpr const char* kCapacityMax = "gainmap-hdr-capacity-max";
constexpr const char* kUseBaseCg = "gainmap-use-base-cg";

// Sizes of img as it stands now, after whatever steps have already been applied to it.
std::int64_t WidthOf(const Gainmap& g) { return vips_image_get_width(g.img.get()); }
std::int64_t HeightOf(const Gainmap& g) { return vips_image_get_height(g.img.get()); }

// Decodes the shared bytes and asks the JPEG loader to shrink during decode when shrink is above
// 1. A failure comes back as a kVips error.
Expected<ImageRef> DecodeJpeg(const std::string& data, std::int64_t shrink) {
  VipsImage* out = nullptr;
  const int status =
      shrink > 1 ? vips_jpegload_buffer(const_cast<char*>(data.data()), data.size(), &out, "shrink",
                                        vipsInt(shrink), nullptr)
                 : vips_jpegload_buffer(const_cast<char*>(data.data()), data.size(), &out, nullptr);
  if (status != 0) return Fail(VipsError());
  return ImageRef::Adopt(out);
}

}  // namespace

// scaled(3, 1, 2) is 1.5, which rounds to 2. Working in doubles keeps large products from
// overflowing. A d of 0 gives an infinity or NaN, which roundFloat saturates or turns into 0.
std::int64_t scaled(std::int64_t v, std::int64_t n, std::int64_t d) noexcept {
  return roundFloat(static_cast<double>(v) * static_cast<double>(n) / static_cast<double>(d));
}

std::vector<double> neutralGain(
    const std::map<std::string, std::array<double, 3>, std::less<>>& arrays, int bands) {
  const auto value = [&arrays](const char* name, int i) -> double {
    const auto it = arrays.find(name);
    // A missing field, or a band past the third, reads as 0. The guards below then turn it into a
    // log of 0 or a gamma of 1.
    return it != arrays.end() && i < 3 ? it->second[static_cast<size_t>(i)] : 0;
  };
  std::vector<double> neutral;
  for (int i = 0; i < bands; ++i) {
    const double min = value(kMinBoost, i), max = value(kMaxBoost, i), gamma = value(kGamma, i);
    const double lo = min > 0 ? std::log2(min) : 0;
    const double hi = max > 0 ? std::log2(max) : 0;
    const double g = gamma > 0 ? gamma : 1;
    // With min boost 0.5, max 4 and gamma 1, lo is -1 and hi is 2, giving 255 x 1/3 = 85. A min
    // boost of 1 gives lo 0 and so a neutral value of 0.
    neutral.push_back(hi > lo ? 255 * std::pow(std::clamp(-lo / (hi - lo), 0.0, 1.0), g) : 0);
  }
  return neutral;
}

std::unique_ptr<Gainmap> newGainmap(const UhdrGainmap& found) {
  if (found.data.empty()) return nullptr;
  auto g = std::make_unique<Gainmap>();
  // The bytes are copied into shared storage before decoding, because the decoded image reads them
  // lazily.
  g->data = std::make_shared<const std::string>(found.data);
  auto img = DecodeJpeg(*g->data, 1);
  // A decode failure leaves only a null result; VipsError has already drained the libvips buffer.
  if (!img) return nullptr;
  g->img = std::move(*img);
  const UhdrMetadata& m = found.metadata;
  g->arrays = {{kMaxBoost, m.maxContentBoost},
               {kMinBoost, m.minContentBoost},
               {kGamma, m.gamma},
               {kOffsetSdr, m.offsetSdr},
               {kOffsetHdr, m.offsetHdr}};
  g->doubles = {{kCapacityMin, m.hdrCapacityMin}, {kCapacityMax, m.hdrCapacityMax}};
  g->loaded = true;
  // A 4000-wide primary with a 1000-wide gain map gives 4. attachGainmap divides the output size
  // by this value.
  g->scale = static_cast<double>(found.primaryWidth) / static_cast<double>(WidthOf(*g));
  // One neutral value per decoded band: one for a single-band map, three for a three-band map.
  g->neutral = neutralGain(g->arrays, vips_image_get_bands(g->img.get()));
  return g;
}

std::unique_ptr<Gainmap> openGainmap(std::string_view bytes) {
  if (!isJPEG(bytes)) return nullptr;
  auto found = readUhdr(bytes);
  if (!found) return nullptr;
  return newGainmap(*found);
}

namespace gainmap {

Status shrink(Gainmap* g, std::int64_t factor) {
  // Shrink-on-load applies only while img is the untouched full-size decode. loaded is cleared on
  // the first call whatever the factor, so later calls do nothing.
  if (!g || !g->loaded) return {};
  g->loaded = false;
  if (factor <= 1) return {};
  // Re-decodes the original bytes at the smaller size instead of resampling img.
  auto img = DecodeJpeg(*g->data, factor);
  if (!img) return Fail(img.error());
  g->img = std::move(*img);
  return {};
}

Expected<std::unique_ptr<Gainmap>> clone(const Gainmap* g) {
  // With no gain map, the clone is an empty pointer and the call still succeeds.
  if (!g) return std::unique_ptr<Gainmap>();
  VipsImage* copy = nullptr;
  // vips_copy gives a separate image handle, so steps applied to the clone replace only the
  // clone's img.
  if (vips_copy(g->img.get(), &copy, nullptr) != 0) return Fail(VipsError());
  auto c = std::make_unique<Gainmap>();
  c->data = g->data;
  c->img = ImageRef::Adopt(copy);
  // A clone never re-decodes in shrink, even when g was still loaded.
  c->loaded = false;
  c->scale = g->scale;
  c->neutral = g->neutral;
  c->arrays = g->arrays;
  c->doubles = g->doubles;
  return c;
}

Status autorot(Gainmap* g, int orientation) {
  // Orientations below 2 need no turn.
  if (!g || orientation < 2) return {};
  // The copy comes first, so that setting the orientation field below changes only this handle;
  // vips_autorot then turns the picture by that field.
  auto s =
      Replace(g->img, [](VipsImage* in, VipsImage** out) { return vips_copy(in, out, nullptr); });
  if (!s) return s;
  vips_image_set_int(g->img.get(), VIPS_META_ORIENTATION, orientation);
  return Replace(g->img,
                 [](VipsImage* in, VipsImage** out) { return vips_autorot(in, out, nullptr); });
}

Status rot(Gainmap* g, VipsAngle angle) {
  if (!g) return {};
  return Replace(g->img, [angle](VipsImage* in, VipsImage** out) {
    return vips_rot(in, out, angle, nullptr);
  });
}

Status flip(Gainmap* g, VipsDirection direction) {
  if (!g) return {};
  return Replace(g->img, [direction](VipsImage* in, VipsImage** out) {
    return vips_flip(in, out, direction, nullptr);
  });
}

Status zoom(Gainmap* g, std::int64_t factor) {
  if (!g) return {};
  const int f = vipsInt(factor);
  return Replace(g->img,
                 [f](VipsImage* in, VipsImage** out) { return vips_zoom(in, out, f, f, nullptr); });
}

Status resize(Gainmap* g, std::int64_t fromW, std::int64_t fromH, std::int64_t toW,
              std::int64_t toH) {
  if (!g) return {};
  // A 1000-wide gain map following a 4000-to-2000 base resize targets scaled(1000, 2000, 4000) =
  // 500. Each side is kept at least 1.
  return resizeTo(g, std::max<std::int64_t>(1, scaled(WidthOf(*g), toW, fromW)),
                  std::max<std::int64_t>(1, scaled(HeightOf(*g), toH, fromH)));
}

Status resizeTo(Gainmap* g, std::int64_t w, std::int64_t h) {
  if (!g) return {};
  const std::int64_t gw = WidthOf(*g), gh = HeightOf(*g);
  // Already the requested size, so no resampling runs.
  if (gw == w && gh == h) return {};
  // Each axis gets its own scale, so the gain map takes on whatever proportions the base picture
  // now has.
  const double hscale = static_cast<double>(w) / static_cast<double>(gw);
  const double vscale = static_cast<double>(h) / static_cast<double>(gh);
  auto s = Replace(g->img, [&](VipsImage* in, VipsImage** out) {
    return vips_resize(in, out, hscale, "vscale", vscale, nullptr);
  });
  if (!s) return s;
  return fitExactly(g->img, w, h);
}

Status extract(Gainmap* g, std::int64_t fromW, std::int64_t fromH, std::int64_t left,
               std::int64_t top, std::int64_t width, std::int64_t height) {
  if (!g) return {};
  const std::int64_t gw = WidthOf(*g), gh = HeightOf(*g);
  // Offsets are clamped inside the gain map, and the size to what remains, at least 1 pixel. For a
  // 1000-wide map, a 4000-wide base, left 3999 and width 1: x = min(1000, 999) = 999 and w =
  // min(max(1, 0), 1) = 1.
  const std::int64_t x = std::min(scaled(left, gw, fromW), gw - 1);
  const std::int64_t y = std::min(scaled(top, gh, fromH), gh - 1);
  const std::int64_t w = std::min(std::max<std::int64_t>(1, scaled(width, gw, fromW)), gw - x);
  const std::int64_t h = std::min(std::max<std::int64_t>(1, scaled(height, gh, fromH)), gh - y);
  return Replace(g->img, [&](VipsImage* in, VipsImage** out) {
    return vips_extract_area(in, out, vipsInt(x), vipsInt(y), vipsInt(w), vipsInt(h), nullptr);
  });
}

Status embed(Gainmap* g, std::int64_t fromW, std::int64_t fromH, std::int64_t left,
             std::int64_t top, std::int64_t width, std::int64_t height, VipsExtend extend) {
  if (!g) return {};
  const std::int64_t gw = WidthOf(*g), gh = HeightOf(*g);
  // Offsets and sizes are scaled as in extract but not clamped, because the canvas may be larger
  // than the picture.
  const int x = vipsInt(scaled(left, gw, fromW)), y = vipsInt(scaled(top, gh, fromH));
  const int w = vipsInt(std::max<std::int64_t>(1, scaled(width, gw, fromW)));
  const int h = vipsInt(std::max<std::int64_t>(1, scaled(height, gh, fromH)));
  // Both extends become a background made of the per-band neutral values.
  if (extend == VIPS_EXTEND_WHITE || extend == VIPS_EXTEND_BACKGROUND) {
    // New area means "no boost".
    const DoubleArrayRef neutral = doubleArray(g->neutral);
    return Replace(g->img, [&](VipsImage* in, VipsImage** out) {
      return vips_embed(in, out, x, y, w, h, "extend", VIPS_EXTEND_BACKGROUND, "background",
                        neutral.get(), nullptr);
    });
  }
  return Replace(g->img, [&](VipsImage* in, VipsImage** out) {
    return vips_embed(in, out, x, y, w, h, "extend", extend, nullptr);
  });
}

Status blur(Gainmap* g, std::int64_t fromW, double sigma, double minAmpl) {
  if (!g) return {};
  // Sigma is given in base pixels and scaled by the width ratio: 8 on a 4000-wide base becomes 2
  // on a 1000-wide gain map. A zero, negative or NaN result skips the blur.
  const double s = sigma * static_cast<double>(WidthOf(*g)) / static_cast<double>(fromW);
  if (!(s > 0)) return {};
  return Replace(g->img, [&](VipsImage* in, VipsImage** out) {
    // A minAmpl of 0 leaves libvips's own default in place.
    if (minAmpl != 0) return vips_gaussblur(in, out, s, "min_ampl", minAmpl, nullptr);
    return vips_gaussblur(in, out, s, nullptr);
  });
}

}  // namespace gainmap

Status attachGainmap(ImageRef& image, Gainmap* g) {
  // With no gain map and neither field on the image there is nothing to strip, so the image is
  // left unchanged.
  if (!g && vips_image_get_typeof(image.get(), kData) == 0 &&
      vips_image_get_typeof(image.get(), "gainmap") == 0)
    return {};
  std::string encoded;
  if (g) {
    const double w = vips_image_get_width(image.get()), h = vips_image_get_height(image.get());
    // A 2000-wide output with scale 4 sizes the gain map to 500 wide. Each side is at least 1.
    auto s = gainmap::resizeTo(g, std::max<std::int64_t>(1, roundFloat(w / g->scale)),
                               std::max<std::int64_t>(1, roundFloat(h / g->scale)));
    if (!s) return s;
    // The gain-map picture keeps its ICC profile only: this libvips has no
    // such option, so the encoded bytes lose every other metadata segment.
    void* buf = nullptr;
    size_t length = 0;
    const int status =
        vips_jpegsave_buffer(g->img.get(), &buf, &length, "Q", 90, "optimize_coding", TRUE,
                             "subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF, nullptr);
    // From here the encoder's buffer is owned, so it is released on every return below, failures
    // included.
    const GPtr<void> saved(buf);
    if (status != 0) return Fail(VipsError());
    auto kept = keepOnlyIcc(std::string_view(static_cast<const char*>(saved.get()), length));
    if (!kept) return Fail(kept.error());
    encoded = std::move(*kept);
  }
  auto s =
      Replace(image, [](VipsImage* in, VipsImage** out) { return vips_copy(in, out, nullptr); });
  if (!s) return s;
  // The plain "gainmap" field is removed in both branches.
  removeField(image.get(), "gainmap");
  if (!g) {
    // Without a gain map, only kData is removed; the other metadata fields stay as they are.
    removeField(image.get(), kData);
    return {};
  }
  setBlob(image.get(), kData, encoded);
  for (const auto& [name, values] : g->arrays)
    vips_image_set_array_double(image.get(), name.c_str(), values.data(), 3);
  for (const auto& [name, value] : g->doubles)
    vips_image_set_double(image.get(), name.c_str(), value);
  // Set on every attach rather than taken from the source's metadata.
  vips_image_set_int(image.get(), kUseBaseCg, 1);
  return {};
}

std::optional<UhdrMetadata> gainmapMetadata(VipsImage* image) {
  UhdrMetadata m;
  const std::pair<const char*, std::array<double, 3>*> arrays[] = {{kMaxBoost, &m.maxContentBoost},
                                                                   {kMinBoost, &m.minContentBoost},
                                                                   {kGamma, &m.gamma},
                                                                   {kOffsetSdr, &m.offsetSdr},
                                                                   {kOffsetHdr, &m.offsetHdr}};
  for (const auto& [name, target] : arrays) {
    double* values = nullptr;
    int n = 0;
    // Each of the five fields must be present as an array of exactly three doubles. Any miss makes
    // the whole result nullopt.
    if (vips_image_get_typeof(image, name) == 0 ||
        vips_image_get_array_double(image, name, &values, &n) != 0 || n != 3) {
      // Clears whatever a failed getter left in libvips's buffer, so a later VipsError does not
      // report it.
      DiscardVipsError();
      return std::nullopt;
    }
    std::copy(values, values + 3, target->begin());
  }
  const std::pair<const char*, double*> doubles[] = {{kCapacityMin, &m.hdrCapacityMin},
                                                     {kCapacityMax, &m.hdrCapacityMax}};
  for (const auto& [name, target] : doubles) {
    if (vips_image_get_typeof(image, name) == 0 ||
        vips_image_get_double(image, name, target) != 0) {
      DiscardVipsError();
      return std::nullopt;
    }
  }
  m.useBaseCg = intField(image, kUseBaseCg);
  return m;
}

}  // namespace tessarind::imaging
