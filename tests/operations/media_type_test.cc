/*
 * Checks ParseMediaType and FormatMediaType together. Parsing lower-cases the type and the
 * parameter names, unquotes and decodes values, and reports a broken parameter section through
 * paramsValid while still returning the type. Formatting writes each value as a bare token, a
 * quoted string or a percent-encoded utf-8 value. The round-trip test ties the two together:
 * whatever form the writer picks, the reader must give back the same value.
 */
#include "operations/media_type.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarind::operations {
namespace {

using Params = std::map<std::string, std::string>;

// The type is trimmed and lower-cased and parameter names are lower-cased. A bare word without a
// slash, such as form-data or attachment, is accepted as a type.
TEST(MediaTypeTest, ParseReadsTypeAndParameters) {
  const struct {
    std::string_view text;
    std::string_view type;
    // Params is a std::map, so the expected parameters compare without regard to their order in
    // the text.
    Params params;
  } kCases[] = {
      {"text/html", "text/html", {}},
      {"  Image/WEBP ; Q=0.5 ", "image/webp", {{"q", "0.5"}}},
      {"form-data", "form-data", {}},
      {"form-data; name=\"file\"; filename=\"my photo.jpg\"",
       "form-data",
       {{"name", "file"}, {"filename", "my photo.jpg"}}},
      {"multipart/form-data;boundary=----x123", "multipart/form-data", {{"boundary", "----x123"}}},
      {"a/b; x = \"\"", "a/b", {{"x", ""}}},
      {"a/b;", "a/b", {}},  // a trailing semicolon is harmless
      {"a/b; x=1 ;  ", "a/b", {{"x", "1"}}},
      {"a/b; x=1; X=1", "a/b", {{"x", "1"}}},  // repeated with the same value
      // Quoted strings: a backslash escapes a tspecial, before anything else
      // it is a literal backslash (unescaped Windows paths).
      {R"(attachment; filename="a\"b\\c")", "attachment", {{"filename", R"(a"b\c)"}}},
      {R"(attachment; filename="C:\photos\x.png")",
       "attachment",
       {{"filename", R"(C:\photos\x.png)"}}},
      {"a/b; x=\"semi;colon, comma\"", "a/b", {{"x", "semi;colon, comma"}}},
      // RFC 2231: charset-encoded values and continuations.
      {"attachment; filename*=UTF-8''caf%C3%A9%20%e2%82%ac.jpg",
       "attachment",
       {{"filename", "caf\xC3\xA9 \xE2\x82\xAC.jpg"}}},
      {"attachment; filename*=us-ascii'en'a%20b", "attachment", {{"filename", "a b"}}},
      {"a/b; t*0=\"one \"; t*1=two; t*2=\" three\"", "a/b", {{"t", "one two three"}}},
      {"a/b; t*0*=utf-8''%E2%82%AC; t*1*=%20x; t*2=y", "a/b", {{"t", "\xE2\x82\xAC xy"}}},
      {"a/b; t*1=two; t*2=three", "a/b", {}},                        // no first piece
      {"a/b; t*0=one; t*2=three", "a/b", {{"t", "one"}}},            // a gap ends the value
      {"attachment; filename*=iso-8859-1''x%E9", "attachment", {}},  // charset not read
      {"attachment; filename*=utf-8''bad%zz", "attachment", {}},
      {"attachment; filename*=noquotes", "attachment", {}},
      {"attachment; filename*=utf-8''%41; filename=plain.txt",
       "attachment",
       {{"filename", "A"}}},  // the encoded form wins
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseMediaType(c.text);
    // ASSERT ends the case before a null result is dereferenced.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->type, c.type);
    EXPECT_EQ(got->params, c.params);
    // Every case here is well formed. A parameter whose encoded value cannot be decoded, or whose
    // continuation has no first piece, is dropped silently, and paramsValid stays true.
    EXPECT_TRUE(got->paramsValid);
  }
}

// Each text lacks a usable type: it is empty or blank, has only parameters, is missing a side of
// the slash, has spaces or words inside, has a second slash, a non-ASCII byte, a tspecial or
// quotes.
TEST(MediaTypeTest, ParseRefusesWhatIsNoType) {
  for (std::string_view text :
       {"", "   ", ";q=1", "/", "image/", "/webp", "image /webp", "image/ webp x", "text/html/x",
        "t\xC3\xA9xt/html", "text/ht@ml", "image/webp extra; q=1", "\"quoted\"/x"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseMediaType(text));
  }
}

// One bad parameter empties params entirely instead of keeping the good ones, and paramsValid
// turns false, while the type still parses. This covers a missing or empty value, a missing name,
// trailing words, a repeat with another value, an open or broken quoted string, empty parameters
// between semicolons and a non-ASCII value.
TEST(MediaTypeTest, ParseKeepsTheTypeWhenParametersAreBroken) {
  for (std::string_view text : {
           "image/webp; q",
           "image/webp; q=",
           "image/webp; =1",
           "image/webp; q=1 junk",
           "image/webp; q=0; q=1",  // repeated with another value
           "image/webp; q=\"unterminated",
           "image/webp; q=\"line\r\nbreak\"",
           "image/webp; ;",
           "image/webp; q=1;; r=2",
           "image/webp; q=\xC3\xA9",
       }) {
    SCOPED_TRACE(text);
    const auto got = ParseMediaType(text);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->type, "image/webp");
    EXPECT_TRUE(got->params.empty());
    EXPECT_FALSE(got->paramsValid);
  }
}

// Type and parameter names come out lower-cased. A value of token characters is written bare, and
// a printable ASCII value that needs quotes is quoted with backslash escapes. A value with a
// control character, DEL or a non-ASCII byte is written as filename*=utf-8'' with percent escapes
// in upper-case hex. An empty want means the type or a parameter name was refused and the result
// is an empty string.
TEST(MediaTypeTest, FormatWritesTokenQuotedOrEncoded) {
  const struct {
    std::string_view type;
    std::vector<std::pair<std::string, std::string>> params;
    std::string_view want;
  } kCases[] = {
      {"inline", {{"filename", "photo.jpg"}}, "inline; filename=photo.jpg"},
      {"inline", {{"filename", "my photo.jpg"}}, R"(inline; filename="my photo.jpg")"},
      {"inline", {{"filename", R"(a"b\c.png)"}}, R"(inline; filename="a\"b\\c.png")"},
      {"inline", {{"filename", ""}}, R"(inline; filename="")"},
      {"inline",
       {{"filename", "tab\there"}},
       "inline; filename*=utf-8''tab%09here"},  // a control character
      {"inline", {{"filename", "caf\xC3\xA9.jpg"}}, "inline; filename*=utf-8''caf%C3%A9.jpg"},
      // Once encoded, everything but attribute-chars is escaped.
      {"inline",
       {{"filename", "\xC3\xA9 *'%\"a.b"}},
       "inline; filename*=utf-8''%C3%A9%20%2A%27%25%22a.b"},
      {"inline", {{"filename", "bell\x07"}}, "inline; filename*=utf-8''bell%07"},
      {"inline", {{"filename", "del\x7f"}}, "inline; filename*=utf-8''del%7F"},
      {"Form-Data",
       {{"Name", "file"}, {"filename", "a.jpg"}},
       "form-data; name=file; filename=a.jpg"},
      {"Image/JPEG", {}, "image/jpeg"},
      {"bad type", {}, ""},
      {"a/b/c", {}, ""},
      {"a/", {}, ""},
      {"", {}, ""},
      {"inline", {{"bad name", "x"}}, ""},
      {"inline", {{"", "x"}}, ""},
  };
  for (const auto& c : kCases) {
    // The expected text serves as the trace, so cases that expect the empty string share a trace.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatMediaType(c.type, c.params), c.want);
  }
}

// What is written reads back as the same value, whichever form it took.
TEST(MediaTypeTest, FormatRoundTrips) {
  // The values cover each output form: a token, a value with a space, quotes and backslashes,
  // non-ASCII bytes, control characters, the empty string, and characters that are special in the
  // encoded form.
  for (std::string value :
       {std::string("plain.jpg"), std::string("with space.png"), std::string(R"(q"uo\te)"),
        std::string("\xE6\x97\xA5\xE6\x9C\xAC.webp"), std::string("ctl\x01\r\n"),
        std::string("\xFF\xFE"), std::string(), std::string("%41'*;=")}) {
    SCOPED_TRACE(value);
    // The writer's output is fed straight to the reader.
    const std::string text = FormatMediaType("inline", {{"filename", value}});
    const auto got = ParseMediaType(text);
    ASSERT_TRUE(got) << text;
    // Whichever form was written, the reader must accept the whole parameter section.
    EXPECT_TRUE(got->paramsValid) << text;
    EXPECT_EQ(got->params, (Params{{"filename", value}})) << text;
  }
}

}  // namespace
}  // namespace tessarind::operations
