#pragma once

// The benchmarks' input picture: a photograph-like JPEG made with libvips
// (libvips must have started).

#include <vips/vips.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "imaging/image_ref.h"
#include "imaging/vips_owners.h"

namespace tessarind::bench {

// Prints "<program>: <what>: <libvips error>" and ends the process with status 1.
[[noreturn]] inline void DieVips(const char* program, const char* what) {
  std::fprintf(stderr, "%s: %s: %s\n", program, what, vips_error_buffer());
  std::exit(1);
}

// A photograph-like picture: smooth colour gradients with fine grain, which
// JPEG compresses about as it compresses a photograph. Encoded at Q90; a
// libvips failure ends the process through DieVips(program, ...).
inline std::string PhotoJpeg(int width, int height, const char* program) {
  using imaging::ImageRef;
  auto step = [program](ImageRef in, auto&& op) {
    VipsImage* out = nullptr;
    if (op(in.get(), &out) != 0) DieVips(program, "fixture");
    return ImageRef::Adopt(out);
  };
  VipsImage* xyz = nullptr;
  if (vips_xyz(&xyz, width, height, nullptr)) DieVips(program, "xyz");
  ImageRef coords = ImageRef::Adopt(xyz);
  // Bands: x, y, and their sum, scaled to 0..255.
  const double scale[] = {255.0 / width, 255.0 / height};
  const double offset[] = {0, 0};
  ImageRef gradient = step(std::move(coords), [&](VipsImage* in, VipsImage** out) {
    return vips_linear(in, out, const_cast<double*>(scale), const_cast<double*>(offset), 2,
                       nullptr);
  });
  VipsImage* sum = nullptr;
  if (vips_bandmean(gradient.get(), &sum, nullptr)) DieVips(program, "bandmean");
  ImageRef mean = ImageRef::Adopt(sum);
  VipsImage* joined = nullptr;
  if (vips_bandjoin2(gradient.get(), mean.get(), &joined, nullptr)) DieVips(program, "bandjoin");
  ImageRef rgb = ImageRef::Adopt(joined);
  VipsImage* noise = nullptr;
  if (vips_gaussnoise(&noise, width, height, "sigma", 18.0, "mean", 0.0, nullptr))
    DieVips(program, "noise");
  ImageRef grain = ImageRef::Adopt(noise);
  grain = step(std::move(grain), [](VipsImage* in, VipsImage** out) {
    return vips_gaussblur(in, out, 1.2, nullptr);
  });
  VipsImage* added = nullptr;
  if (vips_add(rgb.get(), grain.get(), &added, nullptr)) DieVips(program, "add");
  ImageRef photo = ImageRef::Adopt(added);
  photo = step(std::move(photo),
               [](VipsImage* in, VipsImage** out) { return vips_cast_uchar(in, out, nullptr); });
  photo = step(std::move(photo), [](VipsImage* in, VipsImage** out) {
    return vips_copy(in, out, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
  });
  void* buf = nullptr;
  size_t len = 0;
  if (vips_jpegsave_buffer(photo.get(), &buf, &len, "Q", 90, nullptr)) DieVips(program, "jpegsave");
  const imaging::GPtr<void> saved(buf);
  return std::string(static_cast<const char*>(saved.get()), len);
}

}  // namespace tessarind::bench
