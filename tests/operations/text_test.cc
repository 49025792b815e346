#include "operations/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tessarind::operations {
namespace {

// ---- the quoted literal ----

TEST(QuotedTest, EscapesWhatIsNotPrintable) {
  const struct {
    std::string_view text;
    std::string_view want;
  } kCases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x01\x1b", 3), R"("\x00\x01\x1b")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x98\x80\""},
      {"e\xCC\x81", "\"e\xCC\x81\""},        // a combining mark is printable
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // U+FFFD itself is printable
      {"\xFF", R"("\xff")"},
      {"a\xE2\x82z", R"("a\xe2\x82z")"},
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},
      {"\xC2\x85", R"("\u0085")"},      // next line, a control
      {"\xC2\xA0", R"("\u00a0")"},      // no-break space
      {"\xE2\x80\x8B", R"("\u200b")"},  // zero-width space, a format character
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xEE\x80\x80", R"("\ue000")"},          // private use
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},  // unassigned
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(quoted(c.text), c.want);
  }
}

// ---- trims ----

TEST(TrimTest, UnicodeAndHeaderWhiteSpace) {
  const struct {
    std::string_view text;
    std::string_view space;   // trimSpace: Unicode white space
    std::string_view blanks;  // trimBlanks: ASCII white space only
  } kCases[] = {
      {"", "", ""},
      {" \t\v\f\r\n", "", ""},
      {"\tx y\n", "x y", "x y"},
      {"\xC2\xA0x\xE3\x80\x80", "x", "\xC2\xA0x\xE3\x80\x80"},  // no-break, ideographic
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero-width space is no white space
      {"\xFF \xC2", "\xFF \xC2", "\xFF \xC2"},              // invalid bytes are kept
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(trimSpace(c.text), c.space);
    EXPECT_EQ(trimBlanks(c.text), c.blanks);
  }
  EXPECT_EQ(trimLower("\xE3\x80\x80 NORTH\xE2\x84\xAA\xFF "), "northk\xEF\xBF\xBD");
}

// ---- split ----

TEST(SplitTest, KeepsEmptyPieces) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(split("", ','), Pieces{""});
  EXPECT_EQ(split("a", ','), Pieces{"a"});
  EXPECT_EQ(split("a,b", ','), (Pieces{"a", "b"}));
  EXPECT_EQ(split(",a,,b,", ','), (Pieces{"", "a", "", "b", ""}));
  EXPECT_EQ(split(" a ; b ", ';'), (Pieces{" a ", " b "}));  // nothing trimmed
}

// ---- tokens ----

TEST(TokenTest, TheTwoGrammars) {
  constexpr auto kMediaType = TokenGrammar::kMediaType;
  constexpr auto kFieldName = TokenGrammar::kFieldName;
  for (std::string_view s : {"a", "form-data", "x!#$%&'*+-.^_`|~9"}) {
    EXPECT_TRUE(isToken(s, kMediaType)) << s;
    EXPECT_TRUE(isToken(s, kFieldName)) << s;
  }
  // Braces: RFC 2045 takes them in a token, RFC 7230 not in a field name.
  for (std::string_view s : {"{", "a}", "x!#$%&'*+-.^_`{|}~9"}) {
    EXPECT_TRUE(isToken(s, kMediaType)) << s;
    EXPECT_FALSE(isToken(s, kFieldName)) << s;
  }
  for (std::string_view s :
       {"", "a b", "a/b", "a=b", "\"a\"", "a\x7f", "a\t", "\xC3\xA9", "a;", "a@b", "a:b"}) {
    EXPECT_FALSE(isToken(s, kMediaType)) << s;
    EXPECT_FALSE(isToken(s, kFieldName)) << s;
  }
}

}  // namespace
}  // namespace tessarind::operations
