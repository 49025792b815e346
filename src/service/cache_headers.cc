/*
 * Builds the cache headers of a response: a Cache-Control value for a TTL in seconds, an Expires
 * date at now plus that TTL, and a check of whether a path is one of the four service routes under
 * the prefix.
 */
#include "service/cache_headers.h"

#include "service/http_date.h"
#include "service/routes.h"

namespace tessarind::service {

std::string getCacheControl(std::int64_t ttl) {
  // For example, a TTL of 3600 gives "public, s-maxage=3600, max-age=3600, no-transform".
  if (ttl == 0) return "private, no-cache, no-store, must-revalidate";
  const std::string s = std::to_string(ttl);
  return "public, s-maxage=" + s + ", max-age=" + s + ", no-transform";
}

bool isPublicPath(std::string_view path, std::string_view prefix) {
  for (const std::string_view route : {"/", "/health", "/form", "/metrics"}) {
    if (path == routePattern(prefix, route)) return true;
  }
  return false;
}

void addCacheHeaders(Headers& h, std::int64_t ttl, std::chrono::system_clock::time_point now) {
  h.Add("Expires", httpDate(now + std::chrono::seconds(ttl)));
  h.Add("Cache-Control", getCacheControl(ttl));
}

}  // namespace tessarind::service
