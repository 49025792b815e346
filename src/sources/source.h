#pragma once

// Image sources: where a request's image comes from (the request body, a file
// below the mounted directory, a remote URL). What they share: the interface,
// the configuration, the bounded stream reader, and the setters of the
// source information a source leaves for the image controller.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "operations/error.h"
#include "operations/request.h"

namespace tessarind::sources {

using operations::BodyReader;
using operations::Expected;
using operations::Failure;
using operations::Origin;
using operations::Request;
using operations::SourceInfo;

// The configuration one source receives, its own copy.
struct SourceConfig {
  bool AuthForwarding = false;
  bool EnableURLSource = false;
  std::string Authorization;
  std::string MountPath;
  std::vector<std::string> ForwardHeaders;
  std::vector<Origin> AllowedOrigins;
  std::int64_t MaxAllowedSize = 0;  // bytes; 0 or less: no limit
};

// An image source. Shared by every request: GetImage and Matches are called
// concurrently.
class ImageSource {
 public:
  virtual ~ImageSource() = default;
  // The image bytes for the request.
  virtual Expected<std::string> GetImage(Request& r) = 0;
  // Whether this source serves the request.
  virtual bool Matches(const Request& r) const = 0;
};

// Reads the whole stream. With a limit above 0: a declared length above it
// fails at once; at most limit + 1 bytes are read; more than the limit fails.
// Both failures are ErrImageSizeExceeded ("image size exceeds the maximum of
// <limit> bytes[: <hint> bytes]"). A read error is returned as it is.
Expected<std::string> readAll(const BodyReader& body, std::int64_t hint, std::int64_t limit);
// The failure of a body longer than `limit` bytes: "image size exceeds the
// maximum of <limit> bytes" (ErrImageSizeExceeded).
Failure sizeExceeded(std::int64_t limit);

// Attaches a new, empty record to the request (it lives in `storage`, which
// must outlive the request's use) and gives it.
SourceInfo* withSourceInfo(Request& r, SourceInfo& storage);
// Record the file's or the remote modification time and Cache-Control; do
// nothing without a record, for the zero time or an empty text.
void setSourceModified(Request* r, std::chrono::system_clock::time_point t);
void setSourceCacheControl(Request* r, std::string_view value);

}  // namespace tessarind::sources
