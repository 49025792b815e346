/*
 * Checks a request's "sign" parameter against an HMAC-SHA256, keyed with the given key, over the
 * decoded path and the canonical query of the other parameters.
 */
#include "service/middleware/url_signature.h"

#include <openssl/evp.h>

#include "operations/base64.h"
#include "operations/query.h"
#include "service/middleware/constant_time.h"

namespace tessarind::service {

std::string signedText(std::string_view path, operations::QueryParams query) {
  // The query is a copy, so the caller's still has "sign"; every "sign" value is dropped, not just
  // the first.
  query.erase("sign");
  std::string text(path);
  text += operations::EncodeQuery(query);
  return text;
}

std::optional<std::string> hmacSHA256(std::string_view key, std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  std::size_t size = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                 reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest,
                 sizeof digest, &size)) {
    // The mac call reports failure by returning null.
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::optional<std::string> decodeSignature(std::string_view text) {
  return operations::decodeBase64(text, operations::Base64Alphabet::kURLSafe,
                                  operations::Base64Padding::kUnpadded);
}

const operations::Error* checkURLSignature(const Request& r, std::string_view key) {
  const operations::QueryParams query = operations::ParseQuery(r.rawQuery);
  std::string_view sign;
  if (const auto it = query.find("sign"); it != query.end() && !it->second.empty())
    sign = it->second.front();
  const std::optional<std::string> offered = decodeSignature(sign);
  // An empty "sign" decodes, then fails the comparison as it is shorter than the 32-byte digest.
  if (!offered) return &operations::ErrSignatureInvalid();
  // Signs the decoded path, so an escaped and an unescaped form of one path carry the same
  // signature.
  const std::optional<std::string> expected = hmacSHA256(key, signedText(r.path, query));
  if (!expected || !constantTimeEqual(*offered, *expected))
    return &operations::ErrSignatureMismatch();
  return nullptr;
}

}  // namespace tessarind::service
