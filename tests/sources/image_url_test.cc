#include "sources/image_url.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "sources/remote_url.h"

namespace tessarind::sources {
namespace {

ImageURL mustParse(std::string_view text) {
  auto u = parseImageURL(text);
  EXPECT_TRUE(u) << text;
  return u ? imageURL(std::move(*u)) : ImageURL();
}

// A copy holds a parsed URL of its own; a moved-from or default URL is an
// empty one, still safe to read.
TEST(ImageURLTest, CopiesAreDeepAndMovesLeaveItEmpty) {
  const ImageURL none;
  EXPECT_EQ(none.text(), "");
  EXPECT_TRUE(parsedURL(none).empty());

  ImageURL a = mustParse("HTTPS://u:p@h/img/../a.jpg#f");
  EXPECT_EQ(a.text(), "https://u:p@h/a.jpg#f");
  EXPECT_EQ(parsedURL(a).host(), "h");
  ImageURL copy = a;
  EXPECT_NE(&parsedURL(copy), &parsedURL(a));
  ImageURL moved = std::move(a);
  EXPECT_EQ(a.text(), "");  // NOLINT(bugprone-use-after-move): the moved-from state
  EXPECT_EQ(moved.text(), copy.text());

  copy = mustParse("http://other/b.jpg");
  EXPECT_EQ(moved.text(), "https://u:p@h/a.jpg#f");
  const ImageURL& same = copy;
  copy = same;
  EXPECT_EQ(copy.text(), "http://other/b.jpg");
  copy = none;
  EXPECT_EQ(copy.text(), "");
}

TEST(ImageURLTest, IsHTTPURL) {
  static constexpr struct {
    std::string_view text;
    bool want;
  } kCases[] = {
      {"http://h/a.jpg", true},
      {"HTTPS://h/a.jpg", true},
      {"ftp://h/a.jpg", false},
      {"/a.jpg", false},
      {"h/a.jpg", false},
      {"http://h/a\n.jpg", false},
      {"", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(isHTTPURL(c.text), c.want) << c.text;
}

// What follows the first ":" of the user information, up to its last "@";
// nothing where the text has no authority, or no password in it.
TEST(ImageURLTest, PasswordSpan) {
  static constexpr struct {
    std::string_view url;
    std::optional<std::string_view> password;
  } kCases[] = {
      {"http://user:pass@h/a.jpg", "pass"},
      {"//u:p@h/a.jpg", "p"},
      {"http://u:a:b@h", "a:b"},
      {"http://u:p@q@h/", "p@q"},
      {"http://u:@h/", ""},
      {"http://u:p@h\\x@y", "p"},
      {"http://u@h/a.jpg", std::nullopt},
      {"http://h/a:b@c", std::nullopt},
      {"http://h?x=u:p@c", std::nullopt},
      {"a?x=//u:p@h", std::nullopt},
      {"no url at all", std::nullopt},
  };
  for (const auto& c : kCases) {
    const auto span = passwordSpan(c.url);
    ASSERT_EQ(span.has_value(), c.password.has_value()) << c.url;
    if (span) {
      EXPECT_EQ(c.url.substr(span->first, span->second), *c.password) << c.url;
    }
  }
}

}  // namespace
}  // namespace tessarind::sources
