/*
 * Gives the engine's Errc kinds a std::error_category with fixed messages and builds Error values
 * from them. Wrap adds context to the text only, WrapError joins a kind with a cause's message and
 * identity, and VipsError turns libvips's error buffer into a kVips error.
 */
#include "imaging/errors.h"

#include <vips/vips.h>

#include <string>

#include "imaging/vips_owners.h"

namespace tessarind::imaging {
namespace {

class EngineCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "tessarind.imaging"; }

  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::kEmptyBuffer: return "image buffer is empty";
      case Errc::kUnsupportedFormat: return "unsupported image format";
      case Errc::kNoSuchPage: return "the image has no such page";
      case Errc::kExtractAreaRequired: return "extract area width/height params are required";
      case Errc::kResolutionTooBig: return "image resolution is too big";
      case Errc::kEncode: return "cannot encode image";
      case Errc::kCancelled: return "image processing was cancelled";
      case Errc::kVips: return "libvips error";
    }
    // Reached only for an int that matches no Errc enumerator.
    return "unknown engine error";
  }
};

// libvips ends every message with a newline; callers want one line.
std::string TrimTrailingNewlines(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

const std::error_category& engine_category() noexcept {
  // A function-local static gives one category object per process, so error codes built by
  // make_error_code compare equal across calls.
  static const EngineCategory category;
  return category;
}

Error Error::Wrap(std::string_view context) const {
  std::string text;
  text.reserve(context.size() + 2 + text_.size());
  text.append(context).append(": ").append(text_);
  // code_ and cause_ pass through unchanged; context "load" and text "x" give "load: x".
  return Error(code_, std::move(text), cause_);
}

Error WrapError(Errc kind, std::string_view detail, const Error& cause) {
  std::string text = engine_category().message(static_cast<int>(kind));
  if (!detail.empty()) text.append(" ").append(detail);
  text.append(": ").append(cause.message());
  // Only the cause's own code is kept as cause_, so Is() matches kind and cause but not anything
  // the cause itself wrapped.
  return Error(make_error_code(kind), std::move(text), cause.code());
}

Error VipsError() {
  // Copying the buffer also clears it; GPtr owns the returned copy.
  const GPtr<char> raw(vips_error_buffer_copy());
  std::string text = raw ? TrimTrailingNewlines(raw.get()) : std::string();
  // An empty buffer still yields a non-empty message.
  if (text.empty()) text = "libvips error";
  return Error(make_error_code(Errc::kVips), std::move(text));
}

// The copy is taken only to clear the buffer and is released at once.
void DiscardVipsError() { const GPtr<char> discarded(vips_error_buffer_copy()); }

}  // namespace tessarind::imaging
