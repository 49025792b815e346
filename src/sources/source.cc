#include "sources/source.h"

#include <algorithm>

namespace tessarind::sources {

using operations::ErrImageSizeExceeded;
using operations::Fail;

namespace {

// What is reserved up front without a limit: a declared length is the
// client's word, not memory it may claim.
constexpr std::int64_t kMaxReservation = 8 << 20;

}  // namespace

Failure sizeExceeded(std::int64_t limit) {
  return Failure(make_error_code(ErrImageSizeExceeded),
                 "image size exceeds the maximum of " + std::to_string(limit) + " bytes");
}

Expected<std::string> readAll(const BodyReader& body, std::int64_t hint, std::int64_t limit) {
  if (limit > 0 && hint > limit) {
    const Failure over = sizeExceeded(limit);
    return Fail(Failure(over.code(), over.message() + ": " + std::to_string(hint) + " bytes"));
  }
  std::string out;
  const std::int64_t cap = limit > 0 ? std::min(limit, kMaxReservation) : kMaxReservation;
  out.reserve(static_cast<std::size_t>(std::min(std::max<std::int64_t>(hint, 512), cap) + 1));
  const std::int64_t most = limit > 0 && limit < INT64_MAX ? limit + 1 : INT64_MAX;
  char chunk[64 * 1024];
  while (static_cast<std::int64_t>(out.size()) < most) {
    const std::int64_t want =
        std::min<std::int64_t>(sizeof chunk, most - static_cast<std::int64_t>(out.size()));
    auto n = body ? body(chunk, static_cast<std::size_t>(want)) : Expected<std::size_t>(0);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(chunk, *n);
  }
  if (limit > 0 && static_cast<std::int64_t>(out.size()) > limit) return Fail(sizeExceeded(limit));
  return out;
}

SourceInfo* withSourceInfo(Request& r, SourceInfo& storage) {
  storage = SourceInfo{};
  r.source = &storage;
  return &storage;
}

void setSourceModified(Request* r, std::chrono::system_clock::time_point t) {
  if (!r || !r->source || t == std::chrono::system_clock::time_point{}) return;
  r->source->modified = t;
}

void setSourceCacheControl(Request* r, std::string_view value) {
  if (!r || !r->source || value.empty()) return;
  r->source->cacheControl = std::string(value);
}

}  // namespace tessarind::sources
