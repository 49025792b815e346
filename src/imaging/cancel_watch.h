#pragma once

// Stopping libvips's work on a request's cancellation. libvips evaluates an
// image tile by tile and, between tiles, signals "eval" on the image that
// progress reporting was turned on for; a handler that sees the cancellation
// raised sets the kill flag of the image being evaluated, and the evaluation
// fails at its next tile. A single tile (an SVG render, one frame of an
// encoder) still runs to its end.

#include <vips/vips.h>

#include <vector>

#include "imaging/cancellation.h"
#include "imaging/errors.h"
#include "imaging/image_ref.h"

namespace tessarind::imaging {

// Arms images for the duration of an evaluation; disarms them (handlers
// disconnected, kill flags cleared) when it goes. A null cancellation arms
// nothing. Belongs to one thread; movable, not copyable.
class CancelWatch {
 public:
  explicit CancelWatch(const Cancellation* cancel) noexcept : cancel_(cancel) {}
  CancelWatch(CancelWatch&&) noexcept = default;
  CancelWatch& operator=(CancelWatch&& o) noexcept;
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;
  ~CancelWatch() { disarm(); }

  // From now on, every evaluation of `image`, and of the images made from it
  // after this call, stops once the cancellation is raised. A loader's own
  // decode of `image` (a whole GIF, a JPEG read for random access) is stopped
  // too. Nothing for a null image.
  void arm(VipsImage* image);

 private:
  struct Armed {
    ImageRef image;
    gulong handler = 0;
  };
  void disarm() noexcept;

  const Cancellation* cancel_ = nullptr;
  std::vector<Armed> armed_;
};

// True when `cancel` is set and raised.
inline bool raised(const Cancellation* cancel) noexcept { return cancel && cancel->cancelled(); }

// ErrCancelled when `cancel` is raised: the check between two steps.
Status checkCancel(const Cancellation* cancel);

// What a failed step reports: ErrCancelled when `cancel` was raised (the
// failure is then the kill or a consequence of it), else `e` itself.
Error unlessCancelled(const Cancellation* cancel, Error e);

}  // namespace tessarind::imaging
