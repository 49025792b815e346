/*
 * Exercises MultipartReader. NextPart yields each part in turn with its headers, form name and a
 * body reader, then a null part at the end, and a failure that repeats on every later call. Bodies
 * are fed through a chunked reader cut into pieces from one byte to a mebibyte, so delimiters and
 * header lines are split at every offset. Further cases cover lenient line endings and padding,
 * size limits, boundary rules, passing read errors through, and how NewMultipartReader takes the
 * boundary from a request's Content-Type.
 */
#include "sources/multipart.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/body_reader.h"

namespace tessarind::sources {
namespace {

// A body reader over `data`, handed out in `piece`-sized pieces going by the tests' use. failAfter
// defaults to -1, and the cases that set it expect the read to fail with "connection reset by
// peer".
BodyReader Chunks(std::string data, std::size_t piece, std::int64_t failAfter = -1) {
  return testing::ChunkedBody(std::move(data), piece, failAfter).reader;
}

// One part as read back: its form name and whole body. Equality and printing let EXPECT_EQ compare
// vectors of them and show readable values on failure.
struct ReadPart {
  std::string name;
  std::string body;
  friend bool operator==(const ReadPart&, const ReadPart&) = default;
  friend std::ostream& operator<<(std::ostream& os, const ReadPart& p) {
    return os << "{" << ::testing::PrintToString(p.name) << ", " << ::testing::PrintToString(p.body)
              << "}";
  }
};

// Every part read to its end, in reads of `readSize` bytes; the first failure
// ends the list, its text in `error`.
std::vector<ReadPart> ReadParts(MultipartReader& reader, std::string& error,
                                std::size_t readSize = 5) {
  std::vector<ReadPart> parts;
  error.clear();
  for (;;) {
    auto part = reader.NextPart();
    if (!part) {
      error = part.error().message();
      return parts;
    }
    // A successful NextPart holding a null part marks the normal end of the body.
    if (!*part) return parts;
    ReadPart p{(*part)->FormName(), ""};
    // Short reads, five bytes by default, so each part's body is drained through many calls rather
    // than one.
    std::string chunk(readSize, '\0');
    for (;;) {
      auto n = (*part)->body(chunk.data(), chunk.size());
      if (!n) {
        error = n.error().message();
        // The part cut short is still listed with what was read of it, which is why BadBodies
        // checks goodParts with EXPECT_GE.
        parts.push_back(p);
        return parts;
      }
      if (*n == 0) break;
      p.body.append(chunk.data(), *n);
    }
    parts.push_back(std::move(p));
  }
}

std::vector<ReadPart> ReadBody(const std::string& boundary, const std::string& body,
                               std::size_t piece, std::string& error) {
  MultipartReader reader(Chunks(body, piece), boundary);
  return ReadParts(reader, error);
}

// Piece sizes run from single bytes up to one mebibyte, which is larger than any body here, so
// each body is also read in one piece.
constexpr std::size_t kPieces[] = {1, 2, 3, 7, 64, 4096, 1 << 20};

TEST(MultipartTest, ReadsPartsHoweverTheBodyIsCut) {
  // Bytes that look like the delimiter but are none, at every offset.
  const std::string tricky =
      "line\r\n--bound\r\n--boundaryX\r\n--boundary-x\n--boundary\r\r\n\r\n-\r\n--\r\n--bounda";
  std::string binary;
  // 600 bytes. Since 37 is odd, the first 256 of them cover every byte value once, CR, LF and '-'
  // among them.
  for (int i = 0; i < 600; ++i) binary.push_back(static_cast<char>((i * 37) % 256));
  // The preamble mentions the boundary mid-line, which must not count. After the closing delimiter
  // comes an epilogue with one more delimiter, which must never start a fourth part.
  const std::string body =
      "This is the preamble. --boundary is not a delimiter here.\r\n"
      "\r\n"
      "--boundary\r\n"
      "Content-Disposition: form-data; name=\"text\"\r\n"
      "Content-Type: text/plain\r\n"
      "\r\n" +
      tricky +
      "\r\n--boundary\r\n"
      "Content-Disposition: form-data; name=\"empty\"\r\n"
      "\r\n"
      "\r\n--boundary\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
      "\r\n" +
      binary + "\r\n--boundary--\r\nepilogue, never read\r\n--boundary\r\n";
  const std::vector<ReadPart> want = {{"text", tricky}, {"empty", ""}, {"file", binary}};
  for (const std::size_t piece : kPieces) {
    SCOPED_TRACE(piece);
    std::string error;
    EXPECT_EQ(ReadBody("boundary", body, piece, error), want);
    EXPECT_EQ(error, "");
  }
}

TEST(MultipartTest, PartHeadersAndNames) {
  const std::string body =
      "--b\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"dir/x.png\"\r\n"
      "X-Folded: first\r\n"
      "  second  \r\n"
      "\tthird\r\n"
      "x-empty:\r\n"
      "\r\n"
      "png\r\n--b\r\n"
      "Content-Disposition: attachment; name=\"file\"\r\n"
      "\r\n"
      "\r\n--b\r\n"
      "Content-Disposition: form-data; name=a; name=b\r\n"
      "\r\n"
      "\r\n--b\r\n"
      "\r\n"
      "no headers\r\n--b--";
  MultipartReader reader(Chunks(body, 3), "b");
  auto p = reader.NextPart();
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->FormName(), "file");
  EXPECT_EQ((*p)->FileName(), "dir/x.png");
  // Continuation lines starting with a blank or tab are joined to the previous value with single
  // spaces and trimmed, and header names are looked up without regard to case.
  EXPECT_EQ((*p)->header().Get("x-folded"), "first second third");
  EXPECT_TRUE((*p)->header().Has("X-Empty"));
  // A copy of the first part's body reader, kept across NextPart. Once the reader moves on, the
  // copy reads zero bytes instead of data from the next part.
  const BodyReader first = (*p)->body;
  p = reader.NextPart();  // the rest of the first part is skipped unread
  ASSERT_TRUE(p && *p);
  char c;
  EXPECT_EQ(first(&c, 1).value(), 0u);  // the reader moved on; a kept body reads nothing
  EXPECT_EQ((*p)->FormName(), "");      // not form-data
  p = reader.NextPart();
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->FormName(), "");  // parameters that do not parse
  p = reader.NextPart();
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->FormName(), "");
  // A part with no header lines at all still counts, with an empty header set.
  EXPECT_TRUE((*p)->header().All().empty());
  p = reader.NextPart();
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, nullptr);
  p = reader.NextPart();  // and stays at the end
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, nullptr);
}

// Lenient forms the reader accepts: LF-only lines, spaces and tabs after a delimiter, a closing
// delimiter with no line end, and parts with empty bodies. In a body whose delimiters end in CRLF,
// a delimiter after a bare LF stays part of the data.
TEST(MultipartTest, TolerantForms) {
  const struct {
    const char* name;
    std::string body;
    std::vector<ReadPart> want;
  } kCases[] = {
      {"bare LF line ends",
       "--b\nContent-Disposition: form-data; name=x\n\nline\r\nmore\n--b\n\nsecond\n--b--\n",
       {{"x", "line\r\nmore"}, {"", "second"}}},
      {"transport padding after delimiter lines",
       "--b \t \r\nContent-Disposition: form-data; name=x\r\n\r\nv\r\n--b\t\r\n\r\nw\r\n--b--  "
       "\t\r\n",
       {{"x", "v"}, {"", "w"}}},
      {"closing delimiter without line end", "--b\r\n\r\nv\r\n--b--", {{"", "v"}}},
      {"closing delimiter with padding at the end", "--b\r\n\r\nv\r\n--b-- ", {{"", "v"}}},
      {"body right after the header section",
       "--b\r\n\r\n--b\r\n\r\nx\r\n--b--\r\n",
       {{"", ""}, {"", "x"}}},
      {"closing right after the header section", "--b\r\n\r\n--b--", {{"", ""}}},
      {"no parts at all", "preamble\r\n--b--\r\n", {}},
      {"a preamble line longer than any buffer",
       std::string(100000, 'p') + "\r\n--b\r\n\r\nv\r\n--b--",
       {{"", "v"}}},
      {"bare LF delimiter inside a CRLF body is data",
       "--b\r\n\r\nv\n--b\r\n--b--",
       {{"", "v\n--b"}}},
      {"a body holding the delimiter's start many times",
       "--b\r\n\r\n" + std::string(50, '\r') + "\r\n--\r\n-\r\n--bb\r\n--b--\r\n",
       {{"", std::string(50, '\r') + "\r\n--\r\n-\r\n--bb"}}},
  };
  for (const auto& c : kCases) {
    for (const std::size_t piece : kPieces) {
      SCOPED_TRACE(::testing::Message() << c.name << ", pieces of " << piece);
      std::string error;
      EXPECT_EQ(ReadBody("b", c.body, piece, error), c.want);
      EXPECT_EQ(error, "");
    }
  }
}

TEST(MultipartTest, BadBodies) {
  // manyLines carries kMaxPartHeaderLines + 1 header lines, one over the limit.
  std::string manyLines = "--b\r\n";
  for (std::size_t i = 0; i <= kMaxPartHeaderLines; ++i) manyLines += "A: b\r\n";
  // bigSection grows in 505-byte lines ("A: ", 500 bytes, CRLF) until it passes
  // kMaxPartHeaderBytes.
  std::string bigSection = "--b\r\n";
  while (bigSection.size() <= kMaxPartHeaderBytes)
    bigSection += "A: " + std::string(500, 'v') + "\r\n";
  // Each case fails partway, and `error` is the message expected. For the endless line, the quoted
  // text stops at kMaxBoundaryBytes + 4096 bytes, counting the three of "--b".
  const struct {
    const char* name;
    std::string body;
    std::size_t goodParts;  // parts read whole before the failure
    std::string error;
  } kCases[] = {
      {"empty body", "", 0, "multipart: NextPart: EOF"},
      {"no delimiter", "just some text\r\nand more", 0, "multipart: NextPart: EOF"},
      {"delimiters glued to text", "--bb\r\n\r\nx\r\n--bb--", 0, "multipart: NextPart: EOF"},
      {"ends inside the headers", "--b\r\nContent-Type: x\r\n", 0, "unexpected EOF"},
      {"ends inside a body", "--b\r\n\r\nabc", 0, "unexpected EOF"},
      {"ends after the delimiter", "--b\r\n\r\nabc\r\n--b", 1, "multipart: NextPart: EOF"},
      {"ends after a delimiter line", "--b\r\n\r\nabc\r\n--b\r\n", 1, "unexpected EOF"},
      {"header line without colon", "--b\r\nno colon here\r\n\r\n", 0,
       "malformed MIME header line: no colon here"},
      {"header line starting with colon", "--b\r\n: x\r\n\r\n", 0,
       "malformed MIME header line: : x"},
      {"blank in the field name", "--b\r\nBad Name: x\r\n\r\n", 0,
       "malformed MIME header line: Bad Name: x"},
      {"control byte in the value", "--b\r\nA: x\x01y\r\n\r\n", 0,
       "malformed MIME header line: A: x\x01y"},
      {"folded first line", "--b\r\n folded: x\r\n\r\n", 0,
       "malformed MIME header initial line:  folded: x"},
      {"endless header line", "--b\r\nX: " + std::string(kMaxPartHeaderBytes, 'a'), 0,
       "multipart: message too large"},
      {"too many header lines", manyLines + "\r\n", 0, "multipart: message too large"},
      {"header section too large", bigSection + "\r\n", 0, "multipart: message too large"},
      {"junk after a delimiter", "--b\r\n\r\nv\r\n--b junk\r\n", 1,
       R"(multipart: expecting a new Part; got line "--b junk\r\n")"},
      {"junk after the closing delimiter", "--b\r\n\r\nv\r\n--b--junk\r\n", 1,
       R"(multipart: expecting a new Part; got line "--b--junk\r\n")"},
      {"bare LF after a delimiter in a CRLF body", "--b\r\n\r\nv\r\n--b\n\r\n", 1,
       R"(multipart: expecting a new Part; got line "--b\n")"},
      {"delimiter glued to the header section, then junk", "--b\r\n\r\n--b x\r\n", 1,
       R"(multipart: unexpected line in Next(): "--b x\r\n")"},
      {"endless line after a part", "--b\r\n\r\nv\r\n--b" + std::string(100000, ' '), 1,
       "multipart: expecting a new Part; got line \"--b" +
           std::string(kMaxBoundaryBytes + 4096 - 3, ' ') + "\""},
  };
  for (const auto& c : kCases) {
    // One byte at a time, an odd size, and the whole body in one piece.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", pieces of " << piece);
      MultipartReader reader(Chunks(c.body, piece), "b");
      std::string error;
      const auto parts = ReadParts(reader, error);
      EXPECT_EQ(error, c.error);
      EXPECT_GE(parts.size(), c.goodParts);
      // The failure stands: the reader gives it again and reads nothing more.
      auto again = reader.NextPart();
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message(), c.error);
    }
  }
}

TEST(MultipartTest, BodyReaderFailurePassesThrough) {
  const std::string body = "preamble\r\n--b\r\nContent-Disposition: form-data; name=f\r\n\r\n" +
                           std::string(300, 'x') + "\r\n--b--\r\n";
  // A failure injected every 11 bytes lands at many points from the preamble to the end. Each
  // time, the reader's own message reaches the caller unchanged.
  for (std::int64_t failAfter = 0; failAfter < static_cast<std::int64_t>(body.size());
       failAfter += 11) {
    SCOPED_TRACE(failAfter);
    MultipartReader reader(Chunks(body, 7, failAfter), "b");
    std::string error;
    ReadParts(reader, error);
    EXPECT_EQ(error, "connection reset by peer");
  }
}

TEST(MultipartTest, Boundaries) {
  // The longest boundary, and one made of the delimiter's own dashes.
  for (const std::string& boundary : {std::string(kMaxBoundaryBytes, 'q'), std::string(40, '-'),
                                      std::string("with space"), std::string("=")}) {
    SCOPED_TRACE(boundary);
    // Data holding lines that start with half the boundary, or with the whole boundary followed by
    // "x". Neither of these closes the part.
    const std::string data =
        "--" + boundary.substr(0, boundary.size() / 2) + "\r\n--" + boundary + "x";
    const std::string body = "--" + boundary + "\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
    for (const std::size_t piece : kPieces) {
      std::string error;
      EXPECT_EQ(ReadBody(boundary, body, piece, error), (std::vector<ReadPart>{{"", data}}))
          << piece;
      EXPECT_EQ(error, "");
    }
  }
  // Boundaries the reader refuses: empty, one byte over kMaxBoundaryBytes, and one holding CR LF.
  // The reader is still made, and the error comes from the first NextPart, whatever the body
  // holds.
  const struct {
    std::string boundary;
    std::string error;
  } kBad[] = {
      {"", "multipart: boundary is empty"},
      {std::string(kMaxBoundaryBytes + 1, 'q'), "multipart: invalid boundary"},
      {"a\r\nb", "multipart: invalid boundary"},
  };
  for (const auto& c : kBad) {
    MultipartReader reader(Chunks("--\r\n\r\n--", 7), c.boundary);
    auto p = reader.NextPart();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.error);
  }
}

// Only multipart/form-data and multipart/mixed are accepted, matched without regard to case. A
// duplicated or unterminated parameter fails as a non-multipart type. A missing or empty boundary
// gets an error of its own, and so do an over-long one and an encoded boundary*= value that
// decodes to CR LF.
TEST(MultipartTest, NewMultipartReaderChecksTheContentType) {
  const struct {
    std::string contentType;
    std::string error;  // "" when a reader is made
  } kCases[] = {
      {"multipart/form-data; boundary=abc", ""},
      {"Multipart/Form-Data; Boundary=abc", ""},
      {"multipart/mixed; boundary=\"a b:c\"", ""},
      {"multipart/form-data; boundary=" + std::string(kMaxBoundaryBytes, 'x'), ""},
      {"", "request Content-Type isn't multipart/form-data"},
      {"text/plain; boundary=abc", "request Content-Type isn't multipart/form-data"},
      {"multipart/related; boundary=abc", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data; boundary=a; boundary=b",
       "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data; boundary=\"open", "request Content-Type isn't multipart/form-data"},
      {"multipart/", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; charset=utf-8", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=\"\"", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=" + std::string(kMaxBoundaryBytes + 1, 'x'),
       "invalid multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary*=utf-8''a%0D%0Ab",
       "invalid multipart boundary param in Content-Type"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.contentType);
    Request r;
    r.headers.Set("Content-Type", c.contentType);
    r.body = Chunks("", 1);
    auto reader = NewMultipartReader(r);
    if (c.error.empty()) {
      EXPECT_TRUE(reader) << reader.error().message();
    } else {
      ASSERT_FALSE(reader);
      EXPECT_EQ(reader.error().message(), c.error);
      EXPECT_EQ(reader.error().error(), nullptr);  // a plain error, no status of its own
    }
  }
  // The boundary is the parameter's value, unquoted.
  Request r;
  // Two Content-Type values are set. The first one is read, since the text/plain behind it would
  // otherwise be refused.
  r.headers.Add("Content-Type", "multipart/mixed; boundary=\"a b:c\"");
  r.headers.Add("Content-Type", "text/plain");
  r.body = Chunks("--a b:c\r\n\r\nv\r\n--a b:c--", 4);
  auto reader = NewMultipartReader(r);
  ASSERT_TRUE(reader);
  std::string error;
  // The quoted boundary is used without its quotes, space and colon included.
  EXPECT_EQ(ReadParts(**reader, error), (std::vector<ReadPart>{{"", "v"}}));
  EXPECT_EQ(error, "");
}

}  // namespace
}  // namespace tessarind::sources
