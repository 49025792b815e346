/*
 * Computes an image's entity tag as a SHA-256 digest, through OpenSSL's EVP interface, of the
 * service version, the raw query, the Accept header when the query asks for type=auto, and the
 * source bytes. It then tests a request's conditional headers against that tag and a modification
 * time.
 */
#include "service/application/etag.h"

#include <openssl/evp.h>

#include <algorithm>
#include <iterator>
#include <memory>

#include "operations/http_date.h"
#include "operations/query.h"
#include "operations/text.h"
#include "service/application/cli.h"

namespace tessarind::service {
namespace {

// Deleter for the unique_ptr, so the digest context is freed on every return path.
struct DigestContextFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

bool typeIsAuto(const Request& r) {
  const auto query = operations::ParseQuery(r.rawQuery);
  const auto it = query.find("type");
  return it != query.end() && !it->second.empty() && it->second.front() == "auto";
}

}  // namespace

std::string imageETag(const Request& r, std::string_view bytes) {
  static constexpr char kZero = '\0';
  const std::string_view accept = typeIsAuto(r) ? r.headers.Get("Accept") : std::string_view{};
  const std::string_view version = Version();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  const std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  // SHA-256 over memory cannot fail once the context exists; a failed
  // allocation leaves the digest zero, which only means a tag that never
  // matches a client's.
  std::fill(std::begin(digest), std::end(digest), 0);
  if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1) {
    EVP_DigestUpdate(ctx.get(), version.data(), version.size());
    // The zero byte between fields keeps them apart: without it, query "a" with Accept "bc" would
    // hash the same as query "ab" with Accept "c".
    EVP_DigestUpdate(ctx.get(), &kZero, 1);
    EVP_DigestUpdate(ctx.get(), r.rawQuery.data(), r.rawQuery.size());
    EVP_DigestUpdate(ctx.get(), &kZero, 1);
    EVP_DigestUpdate(ctx.get(), accept.data(), accept.size());
    EVP_DigestUpdate(ctx.get(), &kZero, 1);
    EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size());
    EVP_DigestFinal_ex(ctx.get(), digest, &size);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "\"";
  // Only the first 16 digest bytes are used, each written as two hex digits, which gives the 32
  // digits of the tag.
  for (int i = 0; i < 16; ++i) {
    tag += kHex[digest[i] >> 4];
    tag += kHex[digest[i] & 15];
  }
  tag += '"';
  return tag;
}

bool notModified(const Request& r, std::string_view etag,
                 std::chrono::system_clock::time_point modified) {
  const std::string_view match = r.headers.Get("If-None-Match");
  if (!match.empty()) {
    std::string_view rest = match;
    while (true) {
      const std::size_t comma = rest.find(',');
      std::string_view piece = operations::trimBlanks(rest.substr(0, comma));
      // Weak tags compare as strong: the list W/"ab", "cd" checked against "cd" fails on the first
      // piece once W/ is stripped, then matches on the second.
      if (piece.substr(0, 2) == "W/") piece.remove_prefix(2);
      if (piece == etag || piece == "*") return true;
      if (comma == std::string_view::npos) return false;
      rest.remove_prefix(comma + 1);
    }
  }
  const std::string_view since = r.headers.Get("If-Modified-Since");
  if (since.empty() || modified == std::chrono::system_clock::time_point{}) return false;
  const auto date = operations::parseHTTPDate(since);
  if (!date) return false;
  // HTTP dates carry whole seconds, so a modified time of 10:00:00.7 floors to 10:00:00 and counts
  // as unchanged against an If-Modified-Since of 10:00:00.
  return std::chrono::floor<std::chrono::seconds>(modified) <= *date;
}

}  // namespace tessarind::service
