#include "imaging/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tessarind::imaging {
namespace {

TEST(AsciiTest, CaseOfASCIILettersOnly) {
  // Only 'A' to 'Z' change: the bytes beside them ('@', '['), the bytes that
  // are letters with the ASCII bit cleared, and UTF-8 letters stay.
  EXPECT_EQ(asciiLower("AZaz09@[`{ \xC3\x89\xC3\xA9\xC1\xDA"),
            "azaz09@[`{ \xC3\x89\xC3\xA9\xC1\xDA");
  EXPECT_EQ(asciiLower(std::string_view("A\0B", 3)), std::string("a\0b", 3));
  EXPECT_EQ(asciiLower('Q'), 'q');
  EXPECT_EQ(asciiLower('\xD1'), '\xD1');

  const struct {
    std::string_view a, b;
    bool equal;
  } kCases[] = {
      {"", "", true},          {"Content-Length", "content-LENGTH", true},
      {"gzip", "GZip", true},  {"gzip", "gzi", false},
      {"@", "`", false},  // equal but for the bit that tells the case of letters
      {"[", "{", false},       {"\xC3\x89", "\xC3\xA9", false},  // É and é: not ASCII
      {"\xC1", "\xE1", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " ~ " + std::string(c.b));
    EXPECT_EQ(equalFold(c.a, c.b), c.equal);
    EXPECT_EQ(equalFold(c.b, c.a), c.equal);
  }
}

TEST(AsciiTest, TrimsBySet) {
  const struct {
    std::string_view text, set, left, right, both;
  } kCases[] = {
      {"", " \t", "", "", ""},
      {" \t ", " \t", "", "", ""},
      {" \ta b\t ", " \t", "a b\t ", " \ta b", "a b"},
      {"\r\n x \r\n", " \t", "\r\n x \r\n", "\r\n x \r\n", "\r\n x \r\n"},
      {std::string_view("\0x\0", 3), " ", std::string_view("\0x\0", 3),
       std::string_view("\0x\0", 3),
       std::string_view("\0x\0", 3)},  // NUL is in no set given as a literal
      {"xyx", "x", "yx", "xy", "y"},
      {" \xC2\xA0x", " ", "\xC2\xA0x", " \xC2\xA0x", "\xC2\xA0x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(trimLeft(c.text, c.set), c.left);
    EXPECT_EQ(trimRight(c.text, c.set), c.right);
    EXPECT_EQ(trim(c.text, c.set), c.both);
  }
  // What is left stays a view into the text, where the text stood.
  const std::string_view text = "  42  ";
  EXPECT_EQ(trim(text, " ").data(), text.data() + 2);
  EXPECT_EQ(trimLeft(text, " 42").data(), text.data() + text.size());

  for (const char c : kBlanks) EXPECT_TRUE(isBlank(c)) << int(c);
  for (const char c : {'\0', 'x', '\x85', '\xA0'}) EXPECT_FALSE(isBlank(c)) << int(c);
}

}  // namespace
}  // namespace tessarind::imaging
