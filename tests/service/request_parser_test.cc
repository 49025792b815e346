/*
 * Tests splitTarget, which accepts origin form and http or https absolute form in any case. It
 * percent-decodes the path, without resolving dot segments, and keeps the query raw. Empty,
 * relative, other-scheme and badly escaped targets are rejected.
 */
#include "service/request_parser.h"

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
    std::string path, rawQuery;
    ASSERT_EQ(splitTarget(c.target, path, rawQuery), c.ok);
    // Outputs are compared only when the split succeeded.
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path);
    EXPECT_EQ(rawQuery, c.rawQuery);
  }
}

// The HTTP token characters: the MIME token characters less the braces.
TEST(FieldTextTest, NamesAreTokensAndValuesStayOnTheirLine) {
  // Names are built from token characters only. Spaces, braces, separators, DEL, quotes and
  // non-ASCII bytes are refused.
  for (std::string_view name : {"X-Key", "a!#$%&'*+-.^_`|~9"}) EXPECT_TRUE(isFieldName(name)) << name;
  for (std::string_view name : {"", "Bad Name", "X{a}", "X}", "X:", "X\x7f", "Caf\xC3\xA9", "X\"y", "[x]"}) {
    EXPECT_FALSE(isFieldName(name)) << name;
  }
  // CR and LF each become a space, so a value cannot begin another header line; a tab is kept.
  EXPECT_EQ(sanitizeValue("a\r\nInjected: yes\n"), "a  Injected: yes ");
  EXPECT_EQ(sanitizeValue("tab\tstays"), "tab\tstays");
}

}  // namespace
}  // namespace tessarind::service
