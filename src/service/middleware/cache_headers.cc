/*
 * Builds the Expires and Cache-Control headers and the list of route paths that are exempt from
 * them.
 */
#include "service/middleware/cache_headers.h"

#include <algorithm>

#include "operations/http_date.h"
#include "operations/url_path.h"

namespace tessarind::service {

// For example, a ttl of 60 gives "public, s-maxage=60, max-age=60, no-transform".
std::string getCacheControl(std::int64_t ttl) {
  if (ttl == 0) return "private, no-cache, no-store, must-revalidate";
  const std::string s = std::to_string(ttl);
  return "public, s-maxage=" + s + ", max-age=" + s + ", no-transform";
}

std::vector<std::string> publicPaths(std::string_view prefix) {
  std::vector<std::string> paths;
  for (const std::string_view route : {"/", "/health", "/form", "/metrics"})
    paths.push_back(operations::routePattern(prefix, route));
  return paths;
}

bool isPublicPath(std::string_view path, std::string_view prefix) {
  // The list is rebuilt on every call.
  const std::vector<std::string> paths = publicPaths(prefix);
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

void addCacheHeaders(Headers& h, std::int64_t ttl, std::chrono::system_clock::time_point now) {
  // Add appends the header rather than replacing it.
  h.Add("Expires", operations::httpDate(now + std::chrono::seconds(ttl)));
  h.Add("Cache-Control", getCacheControl(ttl));
}

}  // namespace tessarind::service
