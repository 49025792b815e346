#pragma once

#include <vips/vips.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>

#include "imaging/errors.h"

namespace tessarind::imaging {

// Owns one reference to a VipsImage. Never shared: move it to hand it on.
// Adopt() takes over the caller's reference (what a libvips call hands back);
// Share() adds a reference of its own.
class ImageRef {
 public:
  ImageRef() = default;
  static ImageRef Adopt(VipsImage* p) noexcept {
    ImageRef r;
    r.p_ = p;
    return r;
  }
  static ImageRef Share(VipsImage* p) noexcept {
    if (p) g_object_ref(p);
    return Adopt(p);
  }

  ImageRef(ImageRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ImageRef& operator=(ImageRef&& o) noexcept {
    reset(std::exchange(o.p_, nullptr));
    return *this;
  }
  ImageRef(const ImageRef&) = delete;
  ImageRef& operator=(const ImageRef&) = delete;
  ~ImageRef() { reset(); }

  VipsImage* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // Releases the held reference and holds `p` instead (adopting it).
  void reset(VipsImage* p = nullptr) noexcept {
    if (p_) g_object_unref(p_);
    p_ = p;
  }
  // Gives up ownership without releasing.
  [[nodiscard]] VipsImage* release() noexcept { return std::exchange(p_, nullptr); }

 private:
  VipsImage* p_ = nullptr;
};

// libvips takes int sizes and offsets; a value beyond int is out of its reach
// anyway and becomes a libvips error rather than a wrapped-around number.
inline int vipsInt(std::int64_t v) noexcept {
  return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX));
}

// Runs one libvips operation `op(in, &out)` on the image in hand; on success
// the result takes its place (the previous image is released), on failure the
// handle keeps its image and libvips's error is returned.
template <class Op>
Status Replace(ImageRef& image, Op&& op) {
  VipsImage* out = nullptr;
  const int status = op(image.get(), &out);
  ImageRef result = ImageRef::Adopt(out);  // whatever a failed call left is released
  if (status != 0) return Fail(VipsError());
  image = std::move(result);
  return {};
}

}  // namespace tessarind::imaging
