#include "service/application/log_uri.h"

#include <gtest/gtest.h>

#include "support/request.h"

namespace tessarind::service {
namespace {

TEST(LogURITest, RedactsKey) {
  static constexpr struct {
    std::string_view target, want;
  } kCases[] = {
      // Without "key" the target is kept byte for byte.
      {"/resize?width=300&b=%41+x&a", "/resize?width=300&b=%41+x&a"},
      {"/resize?keys=1&monkey=2", "/resize?keys=1&monkey=2"},
      {"/resize", "/resize"},
      {"/resize?width=300&key=secret", "/resize?key=REDACTED&width=300"},
      {"/resize?key=", "/resize?key=REDACTED"},
      {"/resize?key", "/resize?key=REDACTED"},
      {"/resize?key=a&key=b&z=1%202&a=x%2By", "/resize?a=x%2By&key=REDACTED&z=1+2"},
      // Undecodable and ";" pairs are dropped once the query is re-encoded.
      {"/resize?bad=%zz&key=a&c=1;d=2&url=http://x/y?q",
       "/resize?key=REDACTED&url=http%3A%2F%2Fx%2Fy%3Fq"},
      {"/a%20b/c?key=1", "/a%20b/c?key=REDACTED"},
      {"?key=1", "/?key=REDACTED"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    Request r = testing::MakeRequest(std::string(c.target));
    if (r.path.find("%20") != std::string::npos) r.path = "/a b/c";
    const Request before = r;
    EXPECT_EQ(logURI(r), c.want);
    EXPECT_EQ(r.rawQuery, before.rawQuery);
  }
}

// The password of a remote image URL never reaches the log; every other byte
// of the target stays as it was sent.
TEST(LogURITest, RedactsURLPasswords) {
  static constexpr struct {
    std::string_view target, want;
  } kCases[] = {
      {"/resize?url=http://u:pw@h/a.jpg&w=1", "/resize?url=http://u:xxxxx@h/a.jpg&w=1"},
      {"/resize?url=http%3A%2F%2Fu%3Ap%2540w%40h%2Fa.jpg",
       "/resize?url=http%3A%2F%2Fu%3Axxxxx%40h%2Fa.jpg"},
      {"/resize?url=https://u:@h/a&url=//v:x+y@h",
       "/resize?url=https://u:xxxxx@h/a&url=//v:xxxxx@h"},
      {"/resize?url=http://u:pw@h/%zz", "/resize?url=http://u:xxxxx@h/%zz"},
      {"/resize?url=http://user@h/a.jpg&x=http://u:pw@h",
       "/resize?url=http://user@h/a.jpg&x=http://u:pw@h"},
      {"/resize?url=http://h/a@b:c", "/resize?url=http://h/a@b:c"},
      {"/resize?key=k&url=http://u:pw@h/a",
       "/resize?key=REDACTED&url=http%3A%2F%2Fu%3Axxxxx%40h%2Fa"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(logURI(testing::MakeRequest(std::string(c.target))), c.want);
  }
}

}  // namespace
}  // namespace tessarind::service
