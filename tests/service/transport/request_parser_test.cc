#include "service/transport/request_parser.h"

#include <string>

#include <gtest/gtest.h>

namespace tessarind::service {
namespace {

TEST(SplitTargetTest, OriginAndAbsoluteForms) {
  static constexpr struct {
    std::string_view target;
    bool ok;
    std::string_view path, rawQuery;
  } kCases[] = {
      {"/a%20b/c+d?x=%41+b&y", true, "/a b/c+d", "x=%41+b&y"},
      {"/a?", true, "/a", ""},
      {"/%2e%2e/x", true, "/../x", ""},
      {"http://example.com/p?q=1", true, "/p", "q=1"},
      {"HTTPS://example.com:8443/p/", true, "/p/", ""},
      {"http://example.com?q=1", true, "", "q=1"},
      {"http://example.com", true, "", ""},
      {"", false, "", ""},
      {"relative/path", false, "", ""},
      {"ftp://example.com/p", false, "", ""},
      {"/a%zz", false, "", ""},
      {"/a%2", false, "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target);
    const auto split = splitTarget(c.target);
    ASSERT_EQ(split.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(split->path, c.path);
    EXPECT_EQ(split->rawQuery, c.rawQuery);
  }
}

// The HTTP token characters: the MIME token characters less the braces.
TEST(FieldTextTest, NamesAreTokensAndValuesStayOnTheirLine) {
  for (std::string_view name : {"X-Key", "a!#$%&'*+-.^_`|~9"})
    EXPECT_TRUE(isFieldName(name)) << name;
  for (std::string_view name :
       {"", "Bad Name", "X{a}", "X}", "X:", "X\x7f", "Caf\xC3\xA9", "X\"y", "[x]"}) {
    EXPECT_FALSE(isFieldName(name)) << name;
  }
  EXPECT_EQ(sanitizeValue("a\r\nInjected: yes\n"), "a  Injected: yes ");
  EXPECT_EQ(sanitizeValue("tab\tstays"), "tab\tstays");
}

TEST(CapContentLengthsTest, LengthsBeyondSixtyThreeBitsAreCappedInPlace) {
  static constexpr struct {
    std::string_view field, capped;
  } kCases[] = {
      {"Content-Length: 9223372036854775807", ""},  // fits: left alone
      {"Content-Length: 9223372036854775808", "Content-Length: 9223372036854775807"},
      {"content-length:18446744073709551616 ", "content-length:09223372036854775807 "},
      {"Content-Length: 00009223372036854775808", "Content-Length: 00009223372036854775807"},
      {"Content-Length: 000000000000000000000000005", ""},
      {"Content-Length: 99999999999999999999, 5", ""},  // not a number: the parser refuses it
      {"X-Content-Length: 99999999999999999999", ""},
  };
  for (const auto& c : kCases) {
    std::string header = "POST / HTTP/1.1\r\nHost: t\r\n" + std::string(c.field) + "\r\n\r\n";
    const std::string before = header;
    const std::size_t end = headerEnd(header);
    ASSERT_EQ(end, header.size());
    EXPECT_EQ(capContentLengths(header.data(), end), !c.capped.empty()) << c.field;
    const std::string want =
        c.capped.empty() ? before
                         : "POST / HTTP/1.1\r\nHost: t\r\n" + std::string(c.capped) + "\r\n\r\n";
    EXPECT_EQ(header, want);
  }
  EXPECT_EQ(headerEnd("GET / HTTP/1.1\r\nHost: t\r\n"), std::string_view::npos);
  EXPECT_EQ(headerEnd("GET / HTTP/1.1\r\nHost: t\r\n\r\nbody", 20), 27u);  // resumed near the end
}

}  // namespace
}  // namespace tessarind::service
