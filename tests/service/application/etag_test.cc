#include "service/application/etag.h"

#include <openssl/sha.h>

#include <string>

#include <gtest/gtest.h>

#include "operations/http_date.h"
#include "service/application/cli.h"
#include "support/request.h"

namespace tessarind::service {
namespace {

using namespace std::chrono;

Request request(const std::string& rawQuery,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r = testing::MakeRequest("/resize?" + rawQuery);
  for (auto& [name, value] : headers) r.headers.Add(name, std::move(value));
  return r;
}

TEST(ImageETagTest, HashesVersionQueryNegotiatedAcceptAndBytes) {
  const std::string bytes = "\xff\xd8 image bytes";
  const Request r =
      request("type=auto&width=10", {{"Accept", "image/webp"}, {"Accept", "image/avif"}});
  // The digest covers, with a zero byte after each of the first three: the
  // version, the raw query, the first Accept value (type is auto), the bytes.
  const std::string fed =
      std::string(Version()) + '\0' + "type=auto&width=10" + '\0' + "image/webp" + '\0' + bytes;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(fed.data()), fed.size(), digest);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  EXPECT_EQ(imageETag(r, bytes), "\"" + std::string(hex) + "\"");
  EXPECT_EQ(imageETag(r, bytes).size(), 34u);
}

TEST(ImageETagTest, WhatChangesTheTag) {
  const std::string bytes = "bytes";
  const auto tag = [&](std::string query, std::string accept = "") {
    return imageETag(
        request(std::move(query),
                accept.empty()
                    ? std::vector<std::pair<std::string, std::string>>{}
                    : std::vector<std::pair<std::string, std::string>>{{"Accept", accept}}),
        bytes);
  };
  // The query as sent: parameter order counts.
  EXPECT_NE(tag("width=1&height=2"), tag("height=2&width=1"));
  // Accept counts only when the query's type is auto (after decoding).
  EXPECT_EQ(tag("width=1", "image/webp"), tag("width=1", "image/avif"));
  EXPECT_NE(tag("type=auto", "image/webp"), tag("type=auto", "image/avif"));
  EXPECT_NE(tag("type=%61uto", "image/webp"), tag("type=%61uto", "image/avif"));
  EXPECT_EQ(tag("type=AUTO", "image/webp"), tag("type=AUTO", "image/avif"));
  // No Accept hashes like an empty one.
  EXPECT_EQ(tag("type=auto"), imageETag(request("type=auto", {{"Accept", ""}}), bytes));
  // A pipeline step's own "auto" does not bring Accept in.
  const std::string pipeline =
      "operations=%5B%7B%22operation%22%3A%22convert%22%2C%22params%22%3A%7B%22type%22%3A%22auto%"
      "22%7D%7D%5D";
  EXPECT_EQ(tag(pipeline, "image/webp"), tag(pipeline, "image/avif"));
  // The bytes count.
  EXPECT_NE(imageETag(request(""), "a"), imageETag(request(""), "b"));
}

TEST(NotModifiedTest, IfNoneMatchDecidesAlone) {
  const std::string etag = "\"0123456789abcdef0123456789abcdef\"";
  const auto modified = sys_days(year{2024} / 5 / 1) + hours(10);
  const std::string later = "Wed, 01 May 2024 11:00:00 GMT";  // would give 304 on its own
  const std::string earlier = "Wed, 01 May 2024 09:00:00 GMT";
  struct Case {
    std::string ifNoneMatch;
    std::string ifModifiedSince;
    bool want;
  };
  const Case cases[] = {
      {etag, "", true},
      {"W/" + etag, "", true},
      {"\"other\", " + etag + " ", "", true},
      {" \"other\" ,\tW/" + etag, "", true},
      {"*", earlier, true},
      {"\"other\"", later, false},                      // a present If-None-Match alone decides
      {"0123456789abcdef0123456789abcdef", "", false},  // unquoted
      {"W/W/" + etag, "", false},
      {"", later, true},
      {"", "Wed, 01 May 2024 10:00:00 GMT", true},  // equal counts as not modified
      {"", earlier, false},
      {"", "Wednesday, 01-May-24 11:00:00 GMT", true},
      {"", "Wed May  1 11:00:00 2024", true},
      {"", "not a date", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.ifNoneMatch.empty()) headers.emplace_back("If-None-Match", c.ifNoneMatch);
    if (!c.ifModifiedSince.empty()) headers.emplace_back("If-Modified-Since", c.ifModifiedSince);
    EXPECT_EQ(notModified(request("", headers), etag, modified), c.want)
        << "If-None-Match: " << c.ifNoneMatch << " If-Modified-Since: " << c.ifModifiedSince;
  }
}

TEST(NotModifiedTest, IfModifiedSinceDropsTheFractionAndNeedsAKnownTime) {
  const auto tenSharp = sys_days(year{2024} / 5 / 1) + hours(10);
  const Request sameSecond = request("", {{"If-Modified-Since", "Wed, 01 May 2024 10:00:00 GMT"}});
  EXPECT_TRUE(notModified(sameSecond, "\"x\"", tenSharp + milliseconds(700)));
  const Request secondBefore =
      request("", {{"If-Modified-Since", "Wed, 01 May 2024 09:59:59 GMT"}});
  EXPECT_FALSE(notModified(secondBefore, "\"x\"", tenSharp + milliseconds(700)));
  // Without a modification time, If-Modified-Since is not consulted.
  const Request far = request("", {{"If-Modified-Since", "Fri, 31 Dec 9999 23:59:59 GMT"}});
  EXPECT_FALSE(notModified(far, "\"x\"", system_clock::time_point{}));
}

}  // namespace
}  // namespace tessarind::service
