#pragma once

// The cache headers of GET and HEAD answers: how long a cache may keep them,
// set before the request goes on so that every answer carries them.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/transport/http.h"

namespace tessarind::service {

// "private, no-cache, no-store, must-revalidate" for 0; else
// "public, s-maxage=<ttl>, max-age=<ttl>, no-transform".
std::string getCacheControl(std::int64_t ttl);

// The paths of the index, form, health and metrics routes under `prefix`.
std::vector<std::string> publicPaths(std::string_view prefix);

// True when `path` is the path of the index, form, health or metrics route
// under `prefix` ("/", "/form", "/health", "/metrics" under "/").
bool isPublicPath(std::string_view path, std::string_view prefix = "/");

// Adds "Expires" (`now` plus `ttl` seconds as an HTTP date) and
// "Cache-Control" (getCacheControl) to `h`.
void addCacheHeaders(Headers& h, std::int64_t ttl, std::chrono::system_clock::time_point now);

}  // namespace tessarind::service
