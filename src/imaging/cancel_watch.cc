#include "imaging/cancel_watch.h"

#include <utility>

namespace tessarind::imaging {
namespace {

// The "eval" handler: `image` is the armed image, `progress->im` the image
// whose evaluation is running (the sink checks that one's kill flag right
// after this signal). Both are killed; the armed one also stops any worker
// that asks it for pixels.
void OnEval(VipsImage* image, VipsProgress* progress, gpointer data) {
  if (!static_cast<const Cancellation*>(data)->cancelled()) return;
  vips_image_set_kill(image, TRUE);
  if (progress && progress->im) vips_image_set_kill(progress->im, TRUE);
}

}  // namespace

CancelWatch& CancelWatch::operator=(CancelWatch&& o) noexcept {
  if (this == &o) return *this;
  disarm();
  cancel_ = o.cancel_;
  armed_ = std::move(o.armed_);
  return *this;
}

void CancelWatch::arm(VipsImage* image) {
  if (!cancel_ || !image) return;
  // Signals go to the image that progress reporting names: this one from now
  // on, and every image made from it afterwards (libvips hands the setting
  // downstream when an image is made). An image that inherited the setting
  // from upstream is set to report on itself.
  vips_image_set_progress(image, FALSE);
  vips_image_set_progress(image, TRUE);
  const gulong handler =
      g_signal_connect(image, "eval", G_CALLBACK(OnEval), const_cast<Cancellation*>(cancel_));
  armed_.push_back({ImageRef::Share(image), handler});
}

void CancelWatch::disarm() noexcept {
  for (Armed& a : armed_) {
    g_signal_handler_disconnect(a.image.get(), a.handler);
    // A kill nobody picked up would fail the image's next evaluation.
    vips_image_set_kill(a.image.get(), FALSE);
  }
  armed_.clear();
}

Status checkCancel(const Cancellation* cancel) {
  if (raised(cancel)) return Fail(ErrCancelled);
  return {};
}

Error unlessCancelled(const Cancellation* cancel, Error e) {
  if (raised(cancel)) return Error(ErrCancelled);
  return e;
}

}  // namespace tessarind::imaging
