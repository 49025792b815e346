#pragma once

// The service's version text, as the User-Agent of remote fetches, the Server
// header, the index and the ETag show it.

#include <string_view>

namespace tessarind::operations {

// "dev" unless the build sets another.
std::string_view Version() noexcept;

// The libvips version the service reports (Server header, index, metrics).
inline constexpr std::string_view kVipsVersion = "8.18.7";

}  // namespace tessarind::operations
