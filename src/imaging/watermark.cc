/*
 * Lays text and image watermarks onto an image through a chain of libvips steps, each handed to
 * Replace as a lambda from an input image to an output image. Text: watermarkText applies
 * withDefaults, rejects text whose cheapest rendering already exceeds the pixel limit, makes a
 * one-band opacity mask with textMask, and blends a solid background-coloured image into the sRGB
 * base through it. Image: watermarkOverlay opens a copy of the overlay bytes, checks the header
 * size and runs prepareOverlay (sRGB, scale, alpha, opacity). watermarkImage then tiles or places
 * it, composites it over the image and restores the image's band count and format.
 */
#include "imaging/watermark.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/ascii.h"
#include "imaging/geometry.h"
#include "imaging/load.h"
#include "imaging/transform.h"
#include "imaging/vips_owners.h"

namespace tessarind::imaging {
namespace {

// Widened to 64 bits so that sums such as a width plus a margin are done in 64-bit arithmetic.
std::int64_t WidthOf(VipsImage* image) { return vips_image_get_width(image); }
std::int64_t HeightOf(VipsImage* image) { return vips_image_get_height(image); }

// libvips renders text as Pango markup: the client's text is escaped so that it
// is drawn as written, and invalid UTF-8 becomes U+FFFD first.
std::string MarkupOf(const std::string& text) {
  // Invalid UTF-8 is replaced here, before escaping, so the markup escaper only ever sees valid
  // text.
  const GPtr<gchar> valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  // -1 is valid because the string from the previous line ends in NUL.
  const GPtr<gchar> escaped(g_markup_escape_text(valid.get(), -1));
  // Copied into the std::string before both GPtr owners free their buffers.
  return escaped.get();
}

// Repeats `image` `across` x `down` times and cuts width x height from the top left.
Status ReplicateTo(ImageRef& image, std::int64_t width, std::int64_t height) {
  // The +1 makes the copies cover at least the target: width 1000 with a 300-wide tile gives 4
  // copies, 1200 pixels. An exact multiple (900) also gets 4, and the extra copy is cut off by the
  // extract below.
  const std::int64_t across = width / WidthOf(image.get()) + 1;
  const std::int64_t down = height / HeightOf(image.get()) + 1;
  auto s = Replace(image, [&](VipsImage* in, VipsImage** out) {
    return vips_replicate(in, out, vipsInt(across), vipsInt(down), nullptr);
  });
  if (!s) return s;
  return Replace(image, [&](VipsImage* in, VipsImage** out) {
    return vips_extract_area(in, out, 0, 0, vipsInt(width), vipsInt(height), nullptr);
  });
}

// Adds an opaque alpha band: 65535 for 16-bit images, else 255.
Status AddOpaqueAlpha(ImageRef& image) {
  // Formats other than 16-bit unsigned get 255.
  const double opaque = vips_image_get_format(image.get()) == VIPS_FORMAT_USHORT ? 65535 : 255;
  return Replace(image, [opaque](VipsImage* in, VipsImage** out) {
    return vips_bandjoin_const1(in, out, opaque, nullptr);
  });
}

}  // namespace

Watermark withDefaults(Watermark w, std::int64_t image_width) {
  // Runs before Margin gets its own default below, so Placement.Margin takes the margin the client
  // gave, or stays 0.
  if (w.Placement.Margin == 0) w.Placement.Margin = w.Margin;
  if (w.Font.empty()) w.Font = "sans 10";
  if (w.Width == 0) w.Width = image_width / 6;
  if (w.DPI == 0) w.DPI = 150;
  // Uses Width after its default, so an image 1200 wide with no Width and no Margin gets Width 200
  // and Margin 200.
  if (w.Margin == 0) w.Margin = w.Width;
  if (w.Opacity == 0) {
    w.Opacity = 0.25f;
  } else if (w.Opacity > 1) {
    w.Opacity = 1;
  }
  return w;
}

Status toSRGB(ImageRef& image) {
  // Images with three or more bands in any interpretation other than CMYK are returned untouched.
  if (vips_image_get_bands(image.get()) >= 3 &&
      vips_image_get_interpretation(image.get()) != VIPS_INTERPRETATION_CMYK)
    return {};
  return Replace(image, [](VipsImage* in, VipsImage** out) {
    return vips_colourspace(in, out, VIPS_INTERPRETATION_sRGB, nullptr);
  });
}

Expected<ImageRef> textMask(VipsImage* image, const Watermark& w) {
  const std::string markup = MarkupOf(w.Text);
  VipsImage* rendered = nullptr;
  if (vips_text(&rendered, markup.c_str(), "font", w.Font.c_str(), "width", vipsInt(w.Width), "dpi",
                vipsInt(w.DPI), nullptr) != 0)
    return Fail(VipsError());
  ImageRef mask = ImageRef::Adopt(rendered);
  // vips_linear computes a*coverage+b and, with uchar set, casts the result back to 8 bits:
  // coverage 200 at opacity 0.25 becomes 50.
  const double a = w.Opacity, b = 0;
  auto s = Replace(mask, [&](VipsImage* in, VipsImage** out) {
    return vips_linear(in, out, const_cast<double*>(&a), const_cast<double*>(&b), 1, "uchar", TRUE,
                       nullptr);
  });
  if (!s) return Fail(s.error());

  const std::int64_t width = WidthOf(image), height = HeightOf(image);
  // Placed once: the mask sits on an image-sized canvas whose new pixels are 0, that is, no
  // coverage.
  if (w.Placement.Set || w.Placement.Absolute) {
    const auto at = position(w.Placement, width, height, WidthOf(mask.get()), HeightOf(mask.get()));
    s = Replace(mask, [&](VipsImage* in, VipsImage** out) {
      return vips_embed(in, out, vipsInt(at.first), vipsInt(at.second), vipsInt(width),
                        vipsInt(height), nullptr);
    });
    if (!s) return Fail(s.error());
    return mask;
  }
  // The offset inside the tile is capped at 100 while the tile grows by the whole margin. For
  // example, margin 200 and text 300x40 give a 500x240 tile with the text at (100,100).
  const std::int64_t m = std::min<std::int64_t>(w.Margin, 100);
  const std::int64_t tile_w = WidthOf(mask.get()) + w.Margin;
  const std::int64_t tile_h = HeightOf(mask.get()) + w.Margin;
  s = Replace(mask, [&](VipsImage* in, VipsImage** out) {
    return vips_embed(in, out, vipsInt(m), vipsInt(m), vipsInt(tile_w), vipsInt(tile_h), nullptr);
  });
  if (!s) return Fail(s.error());
  if (!w.NoReplicate) {
    if (auto r = ReplicateTo(mask, width, height); !r) return Fail(r.error());
    return mask;
  }
  // One tile, cut to the image where it is larger, so that the watermark
  // never changes the size of the image.
  if (tile_w > width || tile_h > height) {
    s = Replace(mask, [&](VipsImage* in, VipsImage** out) {
      return vips_extract_area(in, out, 0, 0, vipsInt(std::min(tile_w, width)),
                               vipsInt(std::min(tile_h, height)), nullptr);
    });
    if (!s) return Fail(s.error());
  }
  return mask;
}

double textPixelsAtLeast(const Watermark& w) {
  // For "sans 30px" the last word is "30px". Without a space, find_last_of returns npos, npos+1 is
  // 0, and the whole description is taken as the size.
  const std::string_view font = trimRight(w.Font, " ");
  std::string_view size = font.substr(font.find_last_of(' ') + 1);
  const bool pixels = size.ends_with("px");
  if (pixels) size.remove_suffix(2);
  // Default em: 12 points converted at DPI. For example, 150 dpi gives 25 pixels.
  double em = 12.0 * static_cast<double>(w.DPI) / 72.0;
  // Only digits and dots count as a size; "sans bold" keeps the 12-point default.
  if (!size.empty() && size.find_first_not_of("0123456789.") == std::string_view::npos) {
    const double value = std::strtod(std::string(size).c_str(), nullptr);
    em = pixels ? value : value * static_cast<double>(w.DPI) / 72.0;
  }
  std::int64_t characters = 0;
  // Counts UTF-8 lead bytes only (continuation bytes are 10xxxxxx), so "é" counts as one
  // character.
  for (const unsigned char c : w.Text) characters += (c & 0xC0) != 0x80;
  // Worked number: 10 characters at a 25-pixel em are 25*25/4*10 = 1562.5 pixels. An empty text
  // still counts as one character.
  return em * em / 4 * static_cast<double>(std::max<std::int64_t>(characters, 1));
}

Status watermarkText(ImageRef& image, const Watermark& given, double max_pixels) {
  const Watermark w = withDefaults(given, WidthOf(image.get()));
  // The renderer allocates the whole text at once, whatever its size.
  if (max_pixels > 0 && textPixelsAtLeast(w) > max_pixels) return Fail(ErrResolutionTooBig);
  // Work on a new handle: the caller's image stays as it was until the end.
  ImageRef base = ImageRef::Share(image.get());
  if (auto s = toSRGB(base); !s) return s;
  auto mask = textMask(base.get(), w);
  if (!mask) return Fail(mask.error());

  VipsImage* black = nullptr;
  // A zero image matching the base in size and band count, which is turned into a flat colour
  // below.
  if (vips_black(&black, vipsInt(WidthOf(base.get())), vipsInt(HeightOf(base.get())), "bands",
                 vips_image_get_bands(base.get()), nullptr) != 0)
    return Fail(VipsError());
  ImageRef colour = ImageRef::Adopt(black);
  // With a=1 the linear step adds the background to black, so each band becomes the constant
  // background value.
  const std::vector<double> b = background(base.get(), w.Background, true);
  const std::vector<double> a(b.size(), 1.0);
  const VipsBandFormat format = vips_image_get_format(base.get());
  const VipsInterpretation space = vips_image_get_interpretation(base.get());
  auto s = Replace(colour, [&](VipsImage* in, VipsImage** out) {
    return vips_linear(in, out, const_cast<double*>(a.data()), const_cast<double*>(b.data()),
                       static_cast<int>(b.size()), nullptr);
  });
  if (s)
    s = Replace(colour, [&](VipsImage* in, VipsImage** out) {
      // Cast to the base's format and given its interpretation, so that the ifthenelse below
      // combines two images of the same kind.
      return vips_cast(in, out, format, nullptr);
    });
  if (s)
    s = Replace(colour, [&](VipsImage* in, VipsImage** out) {
      return vips_copy(in, out, "interpretation", space, nullptr);
    });
  if (!s) return s;

  VipsImage* blended = nullptr;
  // With blend on, mask 255 takes the colour, 0 keeps the base, and values in between mix in
  // proportion.
  if (vips_ifthenelse(mask->get(), colour.get(), base.get(), &blended, "blend", TRUE, nullptr) != 0)
    return Fail(VipsError());
  // The caller's image is replaced only here, after every step has succeeded.
  image = ImageRef::Adopt(blended);
  return {};
}

Status prepareOverlay(ImageRef& overlay, std::int64_t image_width, const WatermarkImage& w) {
  // An opacity of 0 means fully opaque.
  const float opacity = w.Opacity == 0 ? 1.0f : w.Opacity;
  if (auto s = toSRGB(overlay); !s) return s;
  if (w.Scale > 0) {
    // Never below 1 pixel. For example, image width 1000 and Scale 0.2 give a target of 200, and
    // an 800-wide overlay is resized by 0.25.
    const std::int64_t target =
        std::max<std::int64_t>(roundFloat(static_cast<double>(image_width) * w.Scale), 1);
    const double factor = static_cast<double>(target) / static_cast<double>(WidthOf(overlay.get()));
    auto s = Replace(overlay, [factor](VipsImage* in, VipsImage** out) {
      return vips_resize(in, out, factor, nullptr);
    });
    if (!s) return s;
  }
  if (!vips_image_hasalpha(overlay.get())) {
    if (auto s = AddOpaqueAlpha(overlay); !s) return s;
  }
  if (opacity < 1) {
    const VipsBandFormat format = vips_image_get_format(overlay.get());
    // Four coefficients: the three colour bands stay as they are and only the last band, the
    // alpha, is scaled by the opacity.
    const double a[] = {1, 1, 1, opacity};
    const double b[] = {0, 0, 0, 0};
    auto s = Replace(overlay, [&](VipsImage* in, VipsImage** out) {
      return vips_linear(in, out, const_cast<double*>(a), const_cast<double*>(b), 4, nullptr);
    });
    if (!s) return s;
    // vips_linear produces floating-point pixels; casting back to the recorded format keeps the
    // overlay's band format, so alpha 255 at opacity 0.5 becomes 127.5 and is then cast.
    return Replace(overlay, [format](VipsImage* in, VipsImage** out) {
      return vips_cast(in, out, format, nullptr);
    });
  }
  return {};
}

Expected<ImageRef> watermarkOverlay(std::int64_t image_width, const WatermarkImage& w,
                                    double max_pixels) {
  // The overlay may outlive the options that carry its bytes (an unencoded
  // result of a chain of operations): it owns a copy of them.
  auto opened = openCopy(w.Buf);
  if (!opened) return Fail(opened.error());
  ImageRef overlay = std::move(opened->image);
  // Only the header is read so far: a small file may declare gigapixels.
  const double pixels =
      static_cast<double>(WidthOf(overlay.get())) * static_cast<double>(HeightOf(overlay.get()));
  // The check happens before prepareOverlay decodes any pixels.
  if (max_pixels > 0 && pixels > max_pixels) return Fail(ErrResolutionTooBig);
  if (auto s = prepareOverlay(overlay, image_width, w); !s) return Fail(s.error());
  return overlay;
}

Status tile(ImageRef& overlay, std::int64_t width, std::int64_t height, std::int64_t margin) {
  const std::int64_t tile_w = WidthOf(overlay.get()) + margin;
  const std::int64_t tile_h = HeightOf(overlay.get()) + margin;
  auto s = Replace(overlay, [&](VipsImage* in, VipsImage** out) {
    // Extends the overlay only to the right and bottom; the new pixels are zero, so their alpha is
    // transparent.
    return vips_embed(in, out, 0, 0, vipsInt(tile_w), vipsInt(tile_h), nullptr);
  });
  if (!s) return s;
  return ReplicateTo(overlay, width, height);
}

Status watermarkImage(ImageRef& image, const WatermarkImage& w, double max_pixels) {
  // The overlay is opened and checked first, so bad overlay bytes fail before the image is
  // touched.
  auto overlay = watermarkOverlay(WidthOf(image.get()), w, max_pixels);
  if (!overlay) return Fail(overlay.error());
  // Converts the caller's image in place; the band count and format recorded below are those after
  // this conversion.
  if (auto s = toSRGB(image); !s) return s;

  const std::int64_t width = WidthOf(image.get()), height = HeightOf(image.get());
  // Without replication or a placement, the overlay goes at (Left, Top) as given.
  std::int64_t x = w.Left, y = w.Top;
  if (w.Replicate) {
    // A negative margin is treated as 0.
    if (auto s = tile(*overlay, width, height, std::max<std::int64_t>(w.Margin, 0)); !s) return s;
    x = y = 0;
  } else if (w.Placement.Set) {
    std::tie(x, y) =
        position(w.Placement, width, height, WidthOf(overlay->get()), HeightOf(overlay->get()));
  }
  // Recorded before compositing, because the composite result may carry an extra alpha band or a
  // different format, which the steps below undo.
  const int bands = vips_image_get_bands(image.get());
  const VipsBandFormat format = vips_image_get_format(image.get());
  auto s = Replace(image, [&](VipsImage* in, VipsImage** out) {
    return vips_composite2(in, overlay->get(), out, VIPS_BLEND_MODE_OVER, "x", vipsInt(x), "y",
                           vipsInt(y), nullptr);
  });
  if (!s) return s;
  // For example, an RGB image composited with an RGBA overlay goes back to its first 3 bands.
  if (vips_image_get_bands(image.get()) > bands) {
    s = Replace(image, [bands](VipsImage* in, VipsImage** out) {
      return vips_extract_band(in, out, 0, "n", bands, nullptr);
    });
    if (!s) return s;
  }
  if (vips_image_get_format(image.get()) != format) {
    return Replace(image, [format](VipsImage* in, VipsImage** out) {
      return vips_cast(in, out, format, nullptr);
    });
  }
  return {};
}

}  // namespace tessarind::imaging
