#pragma once

// The checks and parsers of the options that the command-line parser cannot
// make itself, and ServerOptions built from them. Each check gives the one
// line a failed start prints, or "" when the value is good; start-up decides
// what a failure does.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "service/application/cli.h"

namespace tessarind::service {

// ServerOptions from the resolved options, before the checks: every field the
// options fill, the lists parsed; PlaceholderImage not yet loaded.
ServerOptions serverOptionsFrom(const Flags& flags);

// The mount: an existing directory, not "/".
std::string checkMountDirectory(const std::string& path);
// The cache lifetime: 0 to a year in seconds.
std::string checkHTTPCacheTTL(std::int64_t ttl);
// "TLS needs both -certfile and -keyfile" when exactly one is empty; else "".
std::string checkTLSFlags(const std::string& certfile, const std::string& keyfile);
// The URL-signature key: given, and 32 characters at least.
std::string checkURLSignatureKey(const std::string& key);
// The placeholder file's bytes: readable, and of an image type the engine knows.
tl::expected<std::string, std::string> loadPlaceholder(const std::string& path);

std::vector<std::string> parseForwardHeaders(std::string_view text);
std::vector<Origin> parseOrigins(std::string_view text);
Endpoints parseEndpoints(std::string_view text);

}  // namespace tessarind::service
