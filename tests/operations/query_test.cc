#include "operations/query.h"

#include <string>

#include <gtest/gtest.h>

namespace tessarind::operations {
namespace {

TEST(ParseQueryTest, DecodesSplitsAndKeepsOrder) {
  struct Case {
    std::string raw;
    QueryParams want;
  };
  const Case cases[] = {
      {"", {}},
      {"width=300&height=200", {{"width", {"300"}}, {"height", {"200"}}}},
      {"a=1&a=2&b&a=3", {{"a", {"1", "2", "3"}}, {"b", {""}}}},
      {"text=Hello+World%21&x%3Dy=1", {{"text", {"Hello World!"}}, {"x=y", {"1"}}}},
      {"k=v=w", {{"k", {"v=w"}}}},                           // split at the first "="
      {"&&a=1&", {{"a", {"1"}}}},                            // empty parts skipped
      {"a=1;b=2&c=3", {{"c", {"3"}}}},                       // a part with ";" dropped whole
      {"bad=%zz&trunc=%4&name%=x&ok=%41", {{"ok", {"A"}}}},  // undecodable parts dropped
      {"=v&e=", {{"", {"v"}}, {"e", {""}}}},
      {"u=%E2%82%AC&raw={\"a\":[1]}", {{"u", {"\xE2\x82\xAC"}}, {"raw", {"{\"a\":[1]}"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseQuery(c.raw), c.want) << c.raw;
}

TEST(ParseQueryTest, MoreThanTenThousandPartsGiveNothing) {
  std::string atLimit = "a=1";
  for (int i = 1; i < 10000; ++i) atLimit += "&a=1";
  EXPECT_EQ(ParseQuery(atLimit).at("a").size(), 10000u);
  EXPECT_TRUE(ParseQuery(atLimit + "&").empty());  // empty parts count too
  EXPECT_TRUE(ParseQuery(atLimit + "&b=2").empty());
}

TEST(FormDecodeTest, PathModeKeepsPlus) {
  const auto out = FormDecode("/a+b%20c", /*plusIsSpace=*/false);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "/a+b c");
  EXPECT_FALSE(FormDecode("/a%2", false).has_value());
  EXPECT_FALSE(FormDecode("%", false).has_value());
}

// Names in byte order (a high byte after every ASCII one), each name's values
// in their order, every byte but the unreserved ones escaped.
TEST(EncodeQueryTest, SortsNamesAndKeepsValueOrder) {
  EXPECT_EQ(EncodeQuery({}), "");
  EXPECT_EQ(
      EncodeQuery({{"\xC3\xA9", {"1"}}, {"b", {"2", "1"}}, {"A", {""}}, {"a b", {"x+y&z=~"}}}),
      "A=&a+b=x%2By%26z%3D~&b=2&b=1&%C3%A9=1");
  EXPECT_EQ(FormEncode("-._~ /%\n"), "-._~+%2F%25%0A");
  // What the parser reads back is what was encoded.
  const QueryParams params{{"q", {"a b", "+", "%", ";"}}, {"", {"v"}}};
  EXPECT_EQ(ParseQuery(EncodeQuery(params)), params);
}

}  // namespace
}  // namespace tessarind::operations
