/*
 * Fills one request's ImageStats record: the input type's name, byte size and pixel count from the
 * opened source, and the output type's name from the reply's MIME type.
 */
#include "operations/image_stats.h"

#include "imaging/source.h"
#include "imaging/types.h"

namespace tessarind::operations {

void ImageStats::setInput(const imaging::Source& source, std::size_t size) {
  const imaging::Size s = source.Size();
  // Width and height are multiplied as doubles, so a large image cannot overflow an integer
  // product.
  setInput(imaging::String(source.Type()), size,
           static_cast<double>(s.Width) * static_cast<double>(s.Height));
}

void ImageStats::setInput(std::string_view type, std::size_t size, double pixels) {
  Input = std::string(type);
  Bytes = static_cast<std::int64_t>(size);
  Pixels = pixels;
}

void ImageStats::setOutput(std::string_view mime) {
  Output =
      mime == "application/json" ? "json" : std::string(imaging::String(imaging::TypeOfMIME(mime)));
}

}  // namespace tessarind::operations
