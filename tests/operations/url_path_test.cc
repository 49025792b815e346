/*
 * Checks the URL path helpers with table-driven cases. cleanPath folds repeated slashes and
 * resolves dot and dot-dot segments. joinPath joins a prefix with a route and cleans the result,
 * except that two empty parts give an empty string. escapePath percent-encodes every byte outside
 * a character set chosen by the caller.
 */
#include "operations/url_path.h"

#include <string>

#include <gtest/gtest.h>

namespace tessarind::operations {
namespace {

TEST(UrlPathTest, CleanPath) {
  static constexpr struct {
    std::string_view in, want;
  } kCases[] = {
      {"", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/../../b", "/b"},
      {"/..", "/"},
      {"a/..", "."},
      {"../a/../../b", "../../b"},
      {"a/b/../..", "."},
      {"./..", ".."},
      {"/..a/b.", "/..a/b."},
  };
  // Rooted paths drop dot-dot segments that would climb above the root, so "/a/../../b" gives
  // "/b". Relative paths keep them, so "../a/../../b" gives "../../b". A path that cancels out
  // entirely cleans to ".".
  for (const auto& c : kCases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

TEST(UrlPathTest, JoinPath) {
  static constexpr struct {
    std::string_view a, b, want;
  } kCases[] = {
      {"/", "/", "/"},
      {"/img", "/", "/img"},
      {"/img/", "/", "/img"},
      {"/", "Resize", "/Resize"},
      {"/img/", "resize", "/img/resize"},
      {"//img//", "./a/../b/", "/img/b"},
      {"/", "../x", "/x"},
      {"", "", ""},
      {"", "a", "a"},
      {"a/..", "", "."},
      {"/", "Color space (black&white)", "/Color space (black&white)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " + " + std::string(c.b));
    // A trailing slash is not kept, so "/img/" joined with "/" gives "/img". Two empty parts give
    // "" rather than ".", yet "a/.." with an empty second part still cleans to ".".
    EXPECT_EQ(joinPath(c.a, c.b), c.want);
  }
}

// The two callers' sets differ only in "!'()*"; everything else outside the
// unreserved characters is escaped by both.
TEST(UrlPathTest, EscapePathKeepsTheCallersCharacters) {
  using namespace std::string_literals;
  // The s literal keeps the trailing NUL byte in the string, and it is escaped as %00 like any
  // other byte outside both sets.
  const std::string path = "/a-b_c.d~e/!'()*$&+,:;=@ %?#[]\"\x7f\xc3\xa9\0"s;
  // Non-ASCII bytes are escaped one at a time in upper-case hex, so the two UTF-8 bytes of é
  // become %C3%A9.
  EXPECT_EQ(escapePath(path, kLocationPathChars),
            "/a-b_c.d~e/!'()*$&+,:;=@%20%25%3F%23%5B%5D%22%7F%C3%A9%00");
  EXPECT_EQ(escapePath(path, kLogPathChars),
            "/a-b_c.d~e/%21%27%28%29%2A$&+,:;=@%20%25%3F%23%5B%5D%22%7F%C3%A9%00");
  EXPECT_EQ(escapePath("", kLocationPathChars), "");
}

}  // namespace
}  // namespace tessarind::operations
