/*
 * Builds a Source from input bytes and gives each processing call its own image and gain map. The
 * image decoded at opening is handed over once, a driver-made Source copies its transformed image
 * for each call, and otherwise the bytes are decoded again.
 */
#include "imaging/source.h"

#include <utility>

namespace tessarind::imaging {

Expected<Source> NewSource(std::shared_ptr<const std::string> bytes) {
  const std::string_view view = bytes ? std::string_view(*bytes) : std::string_view();
  auto opened = imaging::open(view);
  if (!opened) return Fail(opened.error());
  Source s;
  s.buf_ = std::move(bytes);
  s.metadata_ = metadataOf(opened->image.get(), opened->type);
  s.header_ = std::move(opened->image);
  return s;
}

Expected<Source> NewSource(std::string bytes) {
  return NewSource(std::make_shared<const std::string>(std::move(bytes)));
}

// Releases the images before the bytes they may still read.
Source& Source::operator=(Source&& o) noexcept {
  // Without this guard a self-move would Close() and release the Source's own images.
  if (this == &o) return *this;
  Close();
  buf_ = std::move(o.buf_);
  keepalive_ = std::move(o.keepalive_);
  header_ = std::move(o.header_);
  metadata_ = std::move(o.metadata_);
  transformed_ = std::move(o.transformed_);
  gain_ = std::move(o.gain_);
  animated_ = o.animated_;
  stripMetadata_ = o.stripMetadata_;
  noProfile_ = o.noProfile_;
  return *this;
}

void Source::Close() noexcept {
  header_.reset();
  transformed_.reset();
  gain_.reset();
}

Expected<std::unique_ptr<Gainmap>> Source::gainmap() const {
  // A driver-made Source has no bytes to read, so it clones its stored gain map.
  if (transformed_) return gainmap::clone(gain_.get());
  return openGainmap(Bytes());
}

Expected<ImageRef> Source::image() {
  // Moving out empties header_, so only the first call gets this image.
  if (header_) return std::move(header_);
  if (transformed_) {
    VipsImage* out = nullptr;
    if (vips_copy(transformed_.get(), &out, nullptr) != 0) return Fail(VipsError());
    return ImageRef::Adopt(out);
  }
  auto opened = imaging::open(Bytes());
  if (!opened) return Fail(opened.error());
  return std::move(opened->image);
}

}  // namespace tessarind::imaging
