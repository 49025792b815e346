/*
 * Reads a request's image bytes from its body: GetImage takes the multipart path when isFormBody
 * holds, else reads the whole body, both bounded by Config.MaxAllowedSize through readAll, and
 * turns a size overrun into a 413 error.
 */
#include "sources/body_source.h"

#include <algorithm>
#include <utility>

#include "sources/multipart.h"

namespace tessarind::sources {

using operations::ErrImageSizeExceeded;
using operations::ErrUnreadableImage;
using operations::Fail;
using operations::NewError;

Expected<std::string> BodyImageSource::GetImage(Request& r) {
  const std::int64_t limit = Config.MaxAllowedSize;
  Expected<std::string> got =
      isFormBody(r) ? readFormBody(r, limit) : readAll(r.body, r.contentLength, limit);
  // Only the size overrun is rewritten, keeping its message; every other failure passes through as
  // it came.
  if (!got && got.error().Is(ErrImageSizeExceeded))
    return Fail(NewError(got.error().message(), 413));
  return got;
}

bool BodyImageSource::Matches(const Request& r) const {
  return r.method == "POST" || r.method == "PUT";
}

bool isFormBody(const Request& r) {
  return r.headers.Get("Content-Type").starts_with("multipart/");
}

Expected<std::string> readFormBody(const Request& r, std::int64_t limit) {
  auto reader = NewMultipartReader(r);
  if (!reader) return Fail(reader.error());
  for (;;) {
    auto part = (*reader)->NextPart();
    if (!part) return Fail(part.error());
    if (!*part) return Fail(Failure::Plain("http: no such file"));
    // Other parts are skipped unread: only the file's bytes are held.
    if ((*part)->FormName() != "file") continue;
    // With limit 100 and Content-Length 5000 the hint is 100; with no limit (0 or less) it is the
    // whole Content-Length.
    const std::int64_t hint = limit > 0 ? std::min(r.contentLength, limit) : r.contentLength;
    auto bytes = readAll((*part)->body, hint, limit);
    if (bytes && bytes->empty()) return Fail(ErrUnreadableImage());
    return bytes;
  }
}

}  // namespace tessarind::sources
