#pragma once

// Signed image URLs: the client adds "sign", the URL-safe base64 (without
// padding) of HMAC-SHA256 keyed with the shared key over the decoded path
// followed by the canonical query of every other parameter.

#include <optional>
#include <string>
#include <string_view>

#include "operations/error.h"
#include "operations/query.h"
#include "service/transport/http.h"

namespace tessarind::service {

// The text a request's signature covers: `path` immediately followed by the
// canonical query (operations::EncodeQuery) of `query` without "sign".
std::string signedText(std::string_view path, operations::QueryParams query);

// HMAC-SHA256 of `text` keyed with `key`: 32 bytes, or nullopt when the
// digest cannot be computed.
std::optional<std::string> hmacSHA256(std::string_view key, std::string_view text);

// Decodes URL-safe base64 without padding, skipping CR and LF and ignoring
// the unused low bits of the last character: nullopt for any other byte
// outside the alphabet ("=" included) or a single character left over.
std::optional<std::string> decodeSignature(std::string_view text);

// nullptr when the request's "sign" matches; else ErrSignatureInvalid (the
// first "sign" does not decode) or ErrSignatureMismatch (it differs from the
// expected signature, also in length; a missing "sign" is empty).
const operations::Error* checkURLSignature(const Request& r, std::string_view key);

}  // namespace tessarind::service
