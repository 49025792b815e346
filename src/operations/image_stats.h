#pragma once

// The image statistics of one request: what the image handler learned about
// the request's image. The request observer attaches an empty record to each
// request (Request::stats), the image handler fills it, and the access log
// and the metrics read it once the request is answered.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "operations/request.h"

namespace tessarind::imaging {
class Source;
}

namespace tessarind::operations {

// An empty Input means that no image was opened.
struct ImageStats {
  std::string Input;       // the input type's name ("jpeg", ... or "unknown")
  std::string Output;      // the output type's name, "json", or "unknown"; empty before the reply
  std::int64_t Bytes = 0;  // size of the input image
  double Pixels = 0;       // input width times height

  // Right after the source is opened.
  void setInput(const imaging::Source& source, std::size_t size);
  // The same from the type's name and the image's pixel count.
  void setInput(std::string_view type, std::size_t size, double pixels);
  // With the reply's MIME type: "application/json" is "json", any other
  // the name of the type of that MIME type ("unknown" when none).
  void setOutput(std::string_view mime);
};

// The record the request carries, or null outside the observer.
inline ImageStats* imageStatsOf(const Request& r) noexcept { return r.stats; }

}  // namespace tessarind::operations
