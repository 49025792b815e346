#pragma once

// Revalidation of image replies: the entity tag of a GET or HEAD image
// request (known before anything is decoded: it covers the service version,
// the query as sent, the negotiated Accept and the source bytes) and the test
// of If-None-Match and If-Modified-Since.

#include <chrono>
#include <string>
#include <string_view>

#include "service/transport/http.h"

namespace tessarind::service {

// A strong tag: '"' + 32 lower-case hexadecimal digits + '"'.
std::string imageETag(const Request& r, std::string_view bytes);

// True when the client's copy is still good: If-None-Match (when present, it
// alone decides: a listed tag, weak or strong, equal to `etag`, or "*"), else
// If-Modified-Since against `modified` truncated to the second (never with
// the zero time).
bool notModified(const Request& r, std::string_view etag,
                 std::chrono::system_clock::time_point modified);

}  // namespace tessarind::service
