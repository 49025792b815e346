/*
 * Checks a signed URL: the "sign" query parameter must hold the HMAC-SHA256, in URL-safe base64
 * without padding, of the path followed by the re-encoded query with "sign" removed.
 * checkURLSignature parses the query, decodes the offered signature, computes the expected one and
 * compares them in constant time. It returns an error pointer on failure and nullptr on success.
 */
#include "service/url_signature.h"

#include <openssl/evp.h>

#include "operations/query.h"
#include "service/constant_time.h"

namespace tessarind::service {
namespace {

// The value of a URL-safe base64 character, -1 outside the alphabet.
int base64Value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

}  // namespace

std::string signedText(std::string_view path, operations::QueryParams query) {
  // The query is taken by value, so removing "sign" leaves the caller's copy whole, and the MAC
  // covers every other parameter.
  query.erase("sign");
  std::string text(path);
  text += operations::EncodeQuery(query);
  return text;
}

std::optional<std::string> hmacSHA256(std::string_view key, std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  std::size_t size = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                 reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, sizeof digest, &size)) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::optional<std::string> decodeSignature(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned bits = 0;
  int held = 0;  // bits held in `bits`
  std::size_t chars = 0;
  for (const char c : text) {
    if (c == '\r' || c == '\n') continue;
    const int v = base64Value(c);
    if (v < 0) return std::nullopt;
    ++chars;
    // Each character adds 6 bits; once 8 are held, the top byte is emitted and the rest kept. For
    // example, "QQ" gives 16 then 16, so bits is 1040; 1040 >> 4 emits 65 ('A'), and the 4 low
    // bits are discarded.
    bits = (bits << 6) | static_cast<unsigned>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
      bits &= (1u << held) - 1;
    }
  }
  // A count of 1 mod 4 leaves only 6 bits, which is not a whole byte. Any '=' padding has already
  // been rejected by base64Value.
  if (chars % 4 == 1) return std::nullopt;
  return out;
}

const operations::Error* checkURLSignature(const Request& r, std::string_view key) {
  const operations::QueryParams query = operations::ParseQuery(r.rawQuery);
  std::string_view sign;
  // Only the first of several "sign" values is used.
  if (const auto it = query.find("sign"); it != query.end() && !it->second.empty()) sign = it->second.front();
  const std::optional<std::string> offered = decodeSignature(sign);
  if (!offered) return &operations::ErrSignatureInvalid();
  const std::optional<std::string> expected = hmacSHA256(key, signedText(r.path, query));
  // A failure to compute the MAC is reported as a mismatch, the same as a wrong signature.
  if (!expected || !constantTimeEqual(*offered, *expected)) return &operations::ErrSignatureMismatch();
  return nullptr;
}

}  // namespace tessarind::service
