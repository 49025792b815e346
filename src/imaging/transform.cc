/*
 * Runs one decoded image through the pipeline. transformImage works out the oriented size and the
 * target geometry, refuses sizes over the pixel limit, then calls prepare, orient and apply in
 * turn; apply hands the geometry to transform, which picks scale, crop, embed or extract. Each
 * step swaps the image in hand for libvips's result through Replace, then repeats every geometric
 * change on the gain map carried in PipelineContext so the two stay aligned. The context also
 * carries the focus point as fractions.
 */
#include "imaging/transform.h"

#include <algorithm>
#include <climits>

#include "imaging/cancel_watch.h"
#include "imaging/gainmap.h"
#include "imaging/load.h"
#include "imaging/vips_owners.h"
#include "imaging/watermark.h"

namespace tessarind::imaging {
namespace {

std::int64_t WidthOf(const ImageRef& image) { return vips_image_get_width(image.get()); }
std::int64_t HeightOf(const ImageRef& image) { return vips_image_get_height(image.get()); }

// An all-zero colour without alpha counts as no background given: apply() then skips flattening
// and pad() uses white.
bool IsZero(const Color& c) { return c.R == 0 && c.G == 0 && c.B == 0 && c.A == 0 && !c.HasAlpha; }

Status Embed(ImageRef& image, std::int64_t left, std::int64_t top, std::int64_t width,
             std::int64_t height, VipsExtend extend, const std::vector<double>& bg) {
  const DoubleArrayRef background_array = doubleArray(bg);
  return Replace(image, [&](VipsImage* in, VipsImage** out) {
    return vips_embed(in, out, vipsInt(left), vipsInt(top), vipsInt(width), vipsInt(height),
                      "extend", extend, "background", background_array.get(), nullptr);
  });
}

Status ExtractArea(ImageRef& image, std::int64_t left, std::int64_t top, std::int64_t width,
                   std::int64_t height) {
  return Replace(image, [&](VipsImage* in, VipsImage** out) {
    return vips_extract_area(in, out, vipsInt(left), vipsInt(top), vipsInt(width), vipsInt(height),
                             nullptr);
  });
}

// checkSize against `max` pixels.
Status CheckSizes(double max, const Options& o, const Geometry& g, std::int64_t w, std::int64_t h) {
  if (max <= 0) return {};
  const auto too_big = [&](double width, double height) { return width * height > max; };
  // Products are taken in doubles so sizes near the int64 range cannot overflow; e.g. a max of
  // 100e6 passes 8000x8000 (64e6), but Zoom 1 doubles both sides to 16000x16000 (256e6) and fails.
  const double dw = static_cast<double>(w), dh = static_cast<double>(h);
  if (too_big(dw, dh)) return Fail(ErrResolutionTooBig);
  if (o.Zoom > 0) {
    const double factor = static_cast<double>(o.Zoom) + 1;
    if (too_big(factor * dw, factor * dh)) return Fail(ErrResolutionTooBig);
  }
  if (g.Resize && too_big(static_cast<double>(g.ScaledWidth), static_cast<double>(g.ScaledHeight)))
    return Fail(ErrResolutionTooBig);
  if (g.Transform && g.Embed &&
      too_big(static_cast<double>(g.Width), static_cast<double>(g.Height)))
    return Fail(ErrResolutionTooBig);
  // Padding wraps the largest width and height the image reaches: for a 1000x800 source, a
  // 1200x600 target and 100 on the left and right, the width checked is 1400 and the height 800
  // plus top and bottom.
  const auto& [top, right, bottom, left] = o.Padding;
  if (top != 0 || right != 0 || bottom != 0 || left != 0) {
    double width = std::max(dw, static_cast<double>(g.Width));
    double height = std::max(dh, static_cast<double>(g.Height));
    if (g.Resize) {
      width = std::max(width, static_cast<double>(g.ScaledWidth));
      height = std::max(height, static_cast<double>(g.ScaledHeight));
    }
    if (too_big(width + static_cast<double>(right) + static_cast<double>(left),
                height + static_cast<double>(top) + static_cast<double>(bottom)))
      return Fail(ErrResolutionTooBig);
  }
  return {};
}

}  // namespace

Status transformImage(ImageRef& image, std::string_view buf, ImageType source_type,
                      const Options& o, Gainmap* gain) {
  const std::int64_t angle = normalizeAngle(o.Rotate);
  // Geometry, the focus point and the pixel checks all use the size after orientation, the frame
  // that the later steps work in.
  const auto [w, h] = orientedSize(image.get(), angle, o);
  const Geometry g = calculateGeometry(w, h, o);
  PipelineContext p{o, gain};
  // Focus is kept as fractions so it still holds after shrink-on-load and scaling: FocusX 300 of a
  // width of 1200 is 0.25, which crop() turns into x 150 on a 600-wide image.
  if (o.HasFocus) {
    p.focus = {static_cast<double>(o.FocusX) / static_cast<double>(w),
               static_cast<double>(o.FocusY) / static_cast<double>(h)};
  }
  if (auto s = checkSize(o, g, w, h); !s) return s;
  if (gain && o.MaxPixels > 0) {
    // The gain map follows every step in proportion to the picture: each of
    // its sizes is the picture's times the ratio of their pixel counts, which
    // matters where the gain map is the larger.
    const double ratio = static_cast<double>(vips_image_get_width(gain->img.get())) *
                         static_cast<double>(vips_image_get_height(gain->img.get())) /
                         (static_cast<double>(w) * static_cast<double>(h));
    // Example: a 2000x2000 gain map on a 1000x1000 picture gives a ratio of 4, so a 16e6 limit
    // becomes 4e6 for the picture; at a ratio of 1 or below the first check already covers the
    // gain map.
    if (ratio > 1) {
      if (auto s = CheckSizes(o.MaxPixels / ratio, o, g, w, h); !s) return s;
    }
  }
  // prepare() comes first because shrink-on-load replaces the image with one reloaded from the
  // bytes, which would undo any earlier turn.
  if (auto s = prepare(image, buf, source_type, p, g); !s) return s;
  if (auto s = orient(image, angle, p); !s) return s;
  return apply(image, g, p);
}

Status checkSize(const Options& o, const Geometry& g, std::int64_t w, std::int64_t h) {
  return CheckSizes(o.MaxPixels, o, g, w, h);
}

std::pair<std::int64_t, std::int64_t> orientedSize(VipsImage* image, std::int64_t angle,
                                                   const Options& o) {
  std::int64_t w = vips_image_get_width(image);
  std::int64_t h = vips_image_get_height(image);
  // EXIF orientations 5 to 8 include a quarter turn, so they swap the sides; e.g. 4000x3000 with
  // orientation 6 and angle 90 swaps twice and stays 4000x3000.
  if (!o.NoAutoRotate && orientationOf(image) >= 5) std::swap(w, h);
  if (angle == 90 || angle == 270) std::swap(w, h);
  return {w, h};
}

Status prepare(ImageRef& image, std::string_view buf, ImageType source_type,
               const PipelineContext& p, const Geometry& g) {
  const Options& o = p.o;
  // Without a resize, or with the nearest kernel, f stays 1 and nothing is shrunk on load.
  const std::int64_t f = g.Resize && o.Kernel != KernelNearest ? shrinkFactor(g.Factor) : 1;
  if (!buf.empty()) {
    // Page is 1-based in the options and 0-based for the loader; values of 1 or below, and formats
    // without pages, load the first page.
    const std::int64_t page = o.Page > 1 && hasPages(source_type) ? o.Page - 1 : 0;
    auto shrunk = shrinkOnLoad(buf, source_type, f, page);
    if (!shrunk) return Fail(shrunk.error());
    if (*shrunk) image = std::move(*shrunk);
  }
  // The gain map is shrunk by the same factor so it keeps its proportion to the picture.
  if (auto s = gainmap::shrink(p.gain, f); !s) return s;
  // CMYK goes to sRGB here so that background() and alphaFor() later see RGB bands.
  if (vips_image_get_interpretation(image.get()) == VIPS_INTERPRETATION_CMYK) {
    return Replace(image, [](VipsImage* in, VipsImage** out) {
      return vips_colourspace(in, out, VIPS_INTERPRETATION_sRGB, nullptr);
    });
  }
  return {};
}

Status orient(ImageRef& image, std::int64_t angle, const PipelineContext& p) {
  const Options& o = p.o;
  if (!o.NoAutoRotate) {
    const int orientation = orientationOf(image.get());
    // Orientation 0 or 1 has nothing to turn: skip the operation.
    if (orientation > 1) {
      auto s = Replace(
          image, [](VipsImage* in, VipsImage** out) { return vips_autorot(in, out, nullptr); });
      if (!s) return s;
    }
    // Uses the orientation read before the picture was turned.
    if (auto s = gainmap::autorot(p.gain, orientation); !s) return s;
  }
  if (angle != 0) {
    // Any non-zero angle other than 90 or 180 is taken as 270.
    const VipsAngle a = angle == 90    ? VIPS_ANGLE_D90
                        : angle == 180 ? VIPS_ANGLE_D180
                                       : VIPS_ANGLE_D270;
    auto s = Replace(image,
                     [a](VipsImage* in, VipsImage** out) { return vips_rot(in, out, a, nullptr); });
    if (!s) return s;
    if (auto r = gainmap::rot(p.gain, a); !r) return r;
  }
  if (o.Flip) {
    if (auto s = flip(image, VIPS_DIRECTION_HORIZONTAL, p); !s) return s;
  }
  if (o.Flop) {
    if (auto s = flip(image, VIPS_DIRECTION_VERTICAL, p); !s) return s;
  }
  return {};
}

Status flip(ImageRef& image, VipsDirection direction, const PipelineContext& p) {
  auto s = Replace(image, [direction](VipsImage* in, VipsImage** out) {
    return vips_flip(in, out, direction, nullptr);
  });
  if (!s) return s;
  return gainmap::flip(p.gain, direction);
}

Status apply(ImageRef& image, const Geometry& g, const PipelineContext& p) {
  const Options& o = p.o;
  if (o.Zoom > 0) {
    // Zoom N enlarges by N + 1 in each direction, e.g. Zoom 2 triples the sides; saturatingAdd
    // keeps a huge Zoom from overflowing.
    const int factor = vipsInt(saturatingAdd(o.Zoom, 1));
    auto s = Replace(image, [factor](VipsImage* in, VipsImage** out) {
      return vips_zoom(in, out, factor, factor, nullptr);
    });
    if (!s) return s;
    if (auto z = gainmap::zoom(p.gain, factor); !z) return z;
  }
  if (g.Transform) {
    if (auto s = transform(image, g, p); !s) return s;
  }
  const GaussianBlur& blur = o.GaussianBlur;
  if (blur.Sigma > 0 || blur.MinAmpl > 0) {
    auto s = Replace(image, [&blur](VipsImage* in, VipsImage** out) {
      if (blur.MinAmpl != 0)
        return vips_gaussblur(in, out, blur.Sigma, "min_ampl", blur.MinAmpl, nullptr);
      return vips_gaussblur(in, out, blur.Sigma, nullptr);
    });
    if (!s) return s;
    if (auto b = gainmap::blur(p.gain, WidthOf(image), blur.Sigma, blur.MinAmpl); !b) return b;
  }
  if (!o.Watermark.Text.empty()) {
    if (auto s = watermarkText(image, o.Watermark, o.MaxPixels); !s) return s;
  }
  if (!o.WatermarkImage.Buf.empty()) {
    if (auto s = watermarkImage(image, o.WatermarkImage, o.MaxPixels); !s) return s;
  }
  // Flattening needs a given, opaque background and an alpha band; the background has no alpha
  // value because vips_flatten removes the alpha band.
  if (!IsZero(o.Background) && !translucent(o.Background) && vips_image_hasalpha(image.get())) {
    const DoubleArrayRef bg = doubleArray(background(image.get(), o.Background, false));
    auto s = Replace(image, [&bg](VipsImage* in, VipsImage** out) {
      return vips_flatten(in, out, "background", bg.get(), nullptr);
    });
    if (!s) return s;
  }
  const auto& padding = o.Padding;
  if (padding[0] != 0 || padding[1] != 0 || padding[2] != 0 || padding[3] != 0)
    return pad(image, p);
  return {};
}

Status transform(ImageRef& image, const Geometry& g, const PipelineContext& p) {
  const Options& o = p.o;
  if (g.Resize) {
    if (auto s = scale(image, g, p); !s) return s;
  }
  // Smart gravity crops even when the geometry asks for no crop; extract runs only when an area or
  // an offset is set.
  if (o.Gravity == GravitySmart || g.Crop) return crop(image, g, p);
  if (g.Embed) return embed(image, g, p);
  if (o.Top != 0 || o.Left != 0 || o.AreaWidth != 0 || o.AreaHeight != 0)
    return extract(image, g, p);
  return {};
}

Status scale(ImageRef& image, const Geometry& g, const PipelineContext& p) {
  const std::int64_t w = WidthOf(image), h = HeightOf(image);
  // Scales come from the current size, which shrink-on-load may already have reduced: a 4000-wide
  // source loaded at 1000 with a target of 800 gives hscale 0.8.
  const double hscale = static_cast<double>(g.ScaledWidth) / static_cast<double>(w);
  const double vscale = static_cast<double>(g.ScaledHeight) / static_cast<double>(h);
  const auto kernel = vipsKernel(p.o.Kernel);
  auto s = Replace(image, [&](VipsImage* in, VipsImage** out) {
    if (kernel) return vips_resize(in, out, hscale, "vscale", vscale, "kernel", *kernel, nullptr);
    return vips_resize(in, out, hscale, "vscale", vscale, nullptr);
  });
  if (!s) return s;
  // Forces exactly ScaledWidth x ScaledHeight, the size that the later steps and the gain map are
  // given.
  if (auto f = fitExactly(image, g.ScaledWidth, g.ScaledHeight); !f) return f;
  return gainmap::resize(p.gain, w, h, g.ScaledWidth, g.ScaledHeight);
}

Status fitExactly(ImageRef& image, std::int64_t w, std::int64_t h) {
  if (WidthOf(image) == w && HeightOf(image) == h) return {};
  return Replace(image, [w, h](VipsImage* in, VipsImage** out) {
    return vips_embed(in, out, 0, 0, vipsInt(w), vipsInt(h), "extend", VIPS_EXTEND_COPY, nullptr);
  });
}

Status crop(ImageRef& image, const Geometry& g, const PipelineContext& p) {
  const Options& o = p.o;
  const std::int64_t w = WidthOf(image), h = HeightOf(image);
  // Only the sides larger than the target are cut: an 800x600 image with a 1000x400 target is
  // cropped to 800x400.
  if (g.Width >= w && g.Height >= h) return {};
  const std::int64_t cw = std::min(g.Width, w), ch = std::min(g.Height, h);
  std::pair<std::int64_t, std::int64_t> at;
  // A focus point is used only for an explicit crop, and it takes precedence over smart gravity.
  if (o.HasFocus && g.Crop) {
    at = cropAround(w, h, cw, ch, static_cast<double>(w) * p.focus[0],
                    static_cast<double>(h) * p.focus[1]);
  } else if (o.Gravity == GravitySmart) {
    int attention_x = 0, attention_y = 0;
    // The analysis computes the image's pixels now, not when it is encoded.
    CancelWatch watch(o.Cancel);
    // Armed so that cancellation stops the analysis; unlessCancelled then reports the cancellation
    // instead of libvips's error.
    watch.arm(image.get());
    auto s = Replace(image, [&](VipsImage* in, VipsImage** out) {
      return vips_smartcrop(in, out, vipsInt(cw), vipsInt(ch), "interesting",
                            VIPS_INTERESTING_ATTENTION, "attention_x", &attention_x, "attention_y",
                            &attention_y, nullptr);
    });
    if (!s) return Fail(unlessCancelled(o.Cancel, s.error()));
    // vips_smartcrop has already cut the picture, so the gain map's window is centred on the
    // attention point and kept inside the image: w 1000, cw 400 and attention_x 900 give 700,
    // clamped to 600.
    const std::int64_t x =
        std::clamp<std::int64_t>(attention_x - cw / 2, 0, std::max<std::int64_t>(w - cw, 0));
    const std::int64_t y =
        std::clamp<std::int64_t>(attention_y - ch / 2, 0, std::max<std::int64_t>(h - ch, 0));
    return gainmap::extract(p.gain, w, h, x, y, cw, ch);
  } else {
    at = calculateCrop(w, h, cw, ch, o.Gravity);
  }
  // w and h were read before the cut, so the gain map is mapped from the old size.
  if (auto s = ExtractArea(image, at.first, at.second, cw, ch); !s) return s;
  return gainmap::extract(p.gain, w, h, at.first, at.second, cw, ch);
}

Status embed(ImageRef& image, const Geometry& g, const PipelineContext& p) {
  const Options& o = p.o;
  const std::int64_t w = WidthOf(image), h = HeightOf(image);
  // Centred; an odd difference puts the extra pixel to the right or below, e.g. a width of 1001
  // around 800 gives left 100 and right 101.
  const std::int64_t left = (g.Width - w) / 2, top = (g.Height - h) / 2;
  // An opaque alpha band is added first when needed, so the background computed below carries its
  // alpha value.
  if (o.Extend == ExtendBackground) {
    if (auto s = alphaFor(image, o.Background, o); !s) return s;
  }
  const VipsExtend extend = vipsExtend(o.Extend);
  auto s = Embed(image, left, top, g.Width, g.Height, extend,
                 background(image.get(), o.Background, true));
  if (!s) return s;
  return gainmap::embed(p.gain, w, h, left, top, g.Width, g.Height, extend);
}

Status extract(ImageRef& image, const Geometry& g, const PipelineContext& p) {
  const Options& o = p.o;
  // A zero area size falls back to the geometry's target size; a side that is zero both ways is an
  // error.
  const std::int64_t width = o.AreaWidth != 0 ? o.AreaWidth : g.Width;
  const std::int64_t height = o.AreaHeight != 0 ? o.AreaHeight : g.Height;
  if (width == 0 || height == 0) return Fail(ErrExtractAreaRequired);
  const std::int64_t w = WidthOf(image), h = HeightOf(image);
  if (auto s = ExtractArea(image, o.Left, o.Top, width, height); !s) return s;
  return gainmap::extract(p.gain, w, h, o.Left, o.Top, width, height);
}

Status pad(ImageRef& image, const PipelineContext& p) {
  const Options& o = p.o;
  const Color colour = IsZero(o.Background) ? Color{255, 255, 255, 0, false} : o.Background;
  if (auto s = alphaFor(image, colour, o); !s) return s;
  const auto& [top, right, bottom, left] = o.Padding;
  const std::int64_t w = WidthOf(image), h = HeightOf(image);
  const std::int64_t width = saturatingAdd(saturatingAdd(left, w), right);
  const std::int64_t height = saturatingAdd(saturatingAdd(top, h), bottom);
  auto s = Embed(image, left, top, width, height, VIPS_EXTEND_BACKGROUND,
                 background(image.get(), colour, true));
  if (!s) return s;
  return gainmap::embed(p.gain, w, h, left, top, width, height, VIPS_EXTEND_BACKGROUND);
}

Status alphaFor(ImageRef& image, const Color& colour, const Options& o) {
  if (!translucent(colour) || vips_image_hasalpha(image.get()) || !hasAlpha(o.Type)) return {};
  // Converted to sRGB first so the alpha band joins RGB bands; its opaque value is 65535 for
  // 16-bit pixels, else 255.
  if (auto s = toSRGB(image); !s) return s;
  const double opaque = vips_image_get_format(image.get()) == VIPS_FORMAT_USHORT ? 65535 : 255;
  return Replace(image, [opaque](VipsImage* in, VipsImage** out) {
    return vips_bandjoin_const1(in, out, opaque, nullptr);
  });
}

std::vector<double> background(VipsImage* image, const Color& colour, bool with_alpha) {
  std::vector<double> values;
  if (vips_image_get_bands(image) >= 3) {
    values = {double(colour.R), double(colour.G), double(colour.B)};
  } else {
    // With fewer than 3 bands the colour's luminance is used, with the BT.709 weights; e.g. pure
    // red 255 gives about 54.2.
    values = {0.2126 * colour.R + 0.7152 * colour.G + 0.0722 * colour.B};
  }
  const VipsInterpretation space = vips_image_get_interpretation(image);
  const double range =
      space == VIPS_INTERPRETATION_RGB16 || space == VIPS_INTERPRETATION_GREY16 ? 257 : 1;
  for (double& v : values) v *= range;
  if (with_alpha && vips_image_hasalpha(image))
    values.push_back((colour.HasAlpha ? colour.A : 255) * range);
  return values;
}

}  // namespace tessarind::imaging
