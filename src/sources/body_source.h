#pragma once

// The image source of POST requests: the raw request body, or the part named
// "file" of a multipart form, bounded by -max-allowed-size.

#include <cstdint>
#include <memory>
#include <string>

#include "operations/error.h"
#include "operations/request.h"
#include "sources/source.h"

namespace tessarind::sources {

using operations::Expected;
using operations::Request;

class BodyImageSource final : public ImageSource {
 public:
  explicit BodyImageSource(SourceConfig config) : Config(std::move(config)) {}
  // The bytes of the raw body or of the "file" part. Above the limit: an
  // Error with status 413 and the bounded reader's text.
  Expected<std::string> GetImage(Request& r) override;
  // POST and PUT (exact names).
  bool Matches(const Request& r) const override;

  const SourceConfig Config;
};

// The first Content-Type begins with "multipart/" (case-sensitive).
bool isFormBody(const Request& r);

// The first part named "file", read with readAll (hint: Content-Length,
// capped at the limit when there is one). "http: no such file" when no such
// part comes; ErrUnreadableImage when it is empty.
Expected<std::string> readFormBody(const Request& r, std::int64_t limit);

}  // namespace tessarind::sources
