#include "service/transport/request_parser.h"

#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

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

// While the parser waits, the bytes it has not taken begin with the line or
// section it waits for: a size line may take kChunkLineLimit bytes, CRLF
// included; after the last chunk's line the trailer section may take the
// trailer limit.
TEST(ChunkFramingRoomTest, LinesAndTrailerSectionsStopAtTheirBounds) {
  const std::size_t line = kChunkLineLimit;
  const struct {
    std::string pending;
    std::size_t room;
  } kCases[] = {
      {"", line},
      {"\r\n5;x=1", line - 5},  // after the CRLF that ends the chunk before
      {std::string(line - 1, '0'), 1},
      {std::string(line, '0'), 0},
      {"\r\n" + std::string(line, '0'), 0},
      {std::string(line - 2, '0') + "\r\nX", 99},  // a whole line of the most: a trailer follows
      {"0\r\nX-Sum: 1\r\n", 100 - 10},
      {"0;x\r\n" + std::string(100, 'a'), 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pending.substr(0, 20));
    EXPECT_EQ(chunkFramingRoom(c.pending, 100), c.room);
  }
}

// Given whole, a size line over its bound or a trailer section over the
// header limit (as HTTP/2 counts a list) fails the parse with header_limit.
TEST(RequestParserTest, ChunkLinesAndTrailersGivenWholeAreBounded) {
  const auto parse = [](const std::string& body) {
    const std::string all =
        "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + body;
    std::string into(64, '\0');
    RequestParser parser;
    parser.header_limit(1024);
    parser.data = into.data();
    parser.space = into.size();
    boost::beast::error_code ec;
    for (std::size_t at = 0; !ec && !parser.is_done();)
      at += parser.put(boost::asio::buffer(all.data() + at, all.size() - at), ec);
    return ec;
  };
  // A size line of kChunkLineLimit bytes, CRLF included, and one byte more.
  const std::string extension = ";x=" + std::string(kChunkLineLimit - 6, 'v');
  EXPECT_FALSE(parse("5" + extension + "\r\nhello\r\n0\r\n\r\n"));
  EXPECT_EQ(parse("5" + extension + "v\r\nhello\r\n0\r\n\r\n"),
            boost::beast::http::error::header_limit);
  // Trailer fields of 1024 and 1025 bytes as counted.
  const std::string trailer = "0\r\nX-Sum: 1\r\nX-Note: " + std::string(1024 - 38 - 38, 'n');
  EXPECT_FALSE(parse(trailer + "\r\n\r\n"));
  EXPECT_EQ(parse(trailer + "n\r\n\r\n"), boost::beast::http::error::header_limit);
}

}  // namespace
}  // namespace tessarind::service
