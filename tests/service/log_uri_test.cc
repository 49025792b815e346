/*
 * Checks that logURI replaces the value of every key parameter with REDACTED. It re-encodes the
 * query only when key is present, and it never alters the request's raw query.
 */
#include "service/log_uri.h"

#include <gtest/gtest.h>

#include "support/request.h"

namespace tessarind::service {
namespace {

TEST(LogURITest, RedactsKey) {
  // When key is present, the output sorts pairs by name, collapses repeated keys into one, writes
  // a decoded blank as + and escapes reserved characters such as ":" and "/".
  static constexpr struct { std::string_view target, want; } kCases[] = {
      // Without "key" the target is kept byte for byte.
      {"/resize?width=300&b=%41+x&a", "/resize?width=300&b=%41+x&a"},
      {"/resize?keys=1&monkey=2", "/resize?keys=1&monkey=2"},
      {"/resize", "/resize"},
      {"/resize?width=300&key=secret", "/resize?key=REDACTED&width=300"},
      {"/resize?key=", "/resize?key=REDACTED"},
      {"/resize?key", "/resize?key=REDACTED"},
      {"/resize?key=a&key=b&z=1%202&a=x%2By", "/resize?a=x%2By&key=REDACTED&z=1+2"},
      // Undecodable and ";" pairs are dropped once the query is re-encoded.
      {"/resize?bad=%zz&key=a&c=1;d=2&url=http://x/y?q", "/resize?key=REDACTED&url=http%3A%2F%2Fx%2Fy%3Fq"},
      {"/a%20b/c?key=1", "/a%20b/c?key=REDACTED"},
      {"?key=1", "/?key=REDACTED"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    Request r = testing::MakeRequest(std::string(c.target));
    // The path is given in its decoded form, so that this case shows logURI escaping the blank
    // back to %20.
    if (r.path.find("%20") != std::string::npos) r.path = "/a b/c";
    const Request before = r;
    EXPECT_EQ(logURI(r), c.want);
    EXPECT_EQ(r.rawQuery, before.rawQuery);
  }
}

}  // namespace
}  // namespace tessarind::service
