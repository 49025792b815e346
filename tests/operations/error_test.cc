/*
 * Tests the operation errors: `NewError` strips line feeds and stores the code unchanged, and
 * `HTTPCode` maps codes outside 400..511 to 503. `JSON` escapes HTML-sensitive and line-breaking
 * characters and replaces each byte outside a valid UTF-8 sequence with U+FFFD, using the
 * byte-wise results that `DecodeRune` gives. Other tests pin the table of fixed client errors and
 * check that `Failure` keeps its matching errors and messages when context is added.
 */
#include "operations/error.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tessarind::operations {
namespace {

TEST(ErrorTest, NewErrorRemovesLineFeedsOnly) {
  const struct {
    std::string_view message;
    std::string_view want;
  } kCases[] = {
      {"first line\nsecond line", "first linesecond line"},
      {"carriage\r\nreturn", "carriage\rreturn"},
      {"\n\ntab\tstays\n", "tab\tstays"},
      {"", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    // The code 304 lies outside the error range and is still stored as it is; only `HTTPCode`
    // changes it.
    const Error e = NewError(c.message, 304);
    EXPECT_EQ(e.Message, c.want);
    EXPECT_EQ(e.Code, 304);  // stored unchanged, never corrected
  }
}

TEST(ErrorTest, HTTPCodeClampsOutsideTheErrorRange) {
  // 4294967696 is 2^32 + 400: its low 32 bits would read 400, yet it still maps to 503.
  const std::pair<std::int64_t, int> kCases[] = {
      {400, 400}, {404, 404}, {511, 511}, {399, 503},  {512, 503},
      {0, 503},   {200, 503}, {304, 503}, {-400, 503}, {4294967696, 503},
  };
  for (const auto& [code, want] : kCases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(NewError("x", code).HTTPCode(), want);
  }
}

TEST(ErrorTest, JSONEscapesForHTMLAndReplacesInvalidUTF8) {
  const struct {
    std::string message;
    std::int64_t code;
    std::string_view want;
  } kCases[] = {
      {"Not found", 404, R"({"message":"Not found","status":404})"},
      {"", 400, R"({"status":400})"},
      {"moved", 304, R"({"message":"moved","status":304})"},  // the stored code, not 503
      {"a<b>&c", 400, R"({"message":"a\u003cb\u003e\u0026c","status":400})"},
      {"quote \" backslash \\", 400, R"({"message":"quote \" backslash \\","status":400})"},
      {"\t\r\x01\x1f\x7f", 400, "{\"message\":\"\\t\\r\\u0001\\u001f\x7f\",\"status\":400}"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", 400,
       R"({"message":"line\u2028para\u2029","status":400})"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", 400,
       "{\"message\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\",\"status\":400}"},
      // Every byte outside a valid sequence becomes one U+FFFD.
      {"\xFF", 400, R"({"message":"\ufffd","status":400})"},
      {"a\xE2\x82z", 400, R"({"message":"a\ufffd\ufffdz","status":400})"},  // truncated sequence
      {"\xC0\xAF", 400, R"({"message":"\ufffd\ufffd","status":400})"},      // overlong '/'
      {"\xED\xA0\x80", 400, R"({"message":"\ufffd\ufffd\ufffd","status":400})"},  // surrogate
      {"", -7, R"({"status":-7})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    Error e;
    e.Message = c.message;
    e.Code = c.code;
    EXPECT_EQ(e.JSON(), c.want);
  }
}

TEST(ErrorTest, JSONDecodesToTheMessage) {
  // The `&` and `<` in the message are escaped, so no raw `&` appears in the text, yet parsing the
  // JSON gives back the message exactly.
  const Error e = NewError("Error fetching https://example.org/a.jpg?w=1&h=2 <b>", 400);
  const std::string text = e.JSON();
  EXPECT_EQ(text.find('&'), std::string::npos);
  const auto decoded = nlohmann::json::parse(text);
  EXPECT_EQ(decoded.at("message"), e.Message);
  EXPECT_EQ(decoded.at("status"), 400);
}

// Every code in the table already lies in 400..511 or is 503, so `HTTPCode` returns each one
// unchanged.
TEST(ErrorTest, CatalogueInOrder) {
  const struct {
    const Error& error;
    std::int64_t status;
    std::string_view message;
  } kCatalogue[] = {
      {ErrRouteNotFound(), 404, "Not found"},
      {ErrAPIKeyRejected(), 401, "Invalid or missing API key"},
      {ErrMethodRejected(), 405,
       "HTTP method not allowed. Try with a POST or GET method (-enable-url-source flag must be "
       "defined)"},
      {ErrGetWithoutURLSource(), 405,
       "GET method not allowed. Make sure remote URL source is enabled by using the flag: "
       "-enable-url-source"},
      {ErrMediaTypeRejected(), 406, "Unsupported media type"},
      {ErrUnsupportedOutputType(), 400, "Unsupported output image format"},
      {ErrUnreadableImage(), 400, "Empty or unreadable image"},
      {ErrFileParamMissing(), 400, "Missing required param: file"},
      {ErrBadFilePath(), 400, "Invalid file path"},
      {ErrBadImageURL(), 400, "Invalid image URL"},
      {ErrImageParamSource(), 400,
       "The image param needs an http(s) URL or, with -mount, a file path"},
      {ErrCannotProcess(), 400, "Cannot process the image due to missing or invalid params"},
      {ErrEndpointDisabled(), 501, "Not implemented endpoint"},
      {ErrSignatureInvalid(), 400, "Invalid URL signature"},
      {ErrSignatureMismatch(), 403, "URL signature mismatch"},
      {ErrTooManyPixels(), 422, "Image resolution is too big"},
      {ErrURLSourceDisabled(), 403, "Remote images need the -enable-url-source flag"},
      {ErrProcessingCancelled(), 503, "image processing was cancelled"},
  };
  // The count keeps the table in step with the catalogue of fixed errors, all 18 of them.
  ASSERT_EQ(std::size(kCatalogue), 18u);
  for (const auto& c : kCatalogue) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.Code, c.status);
    EXPECT_EQ(c.error.Message, c.message);
    EXPECT_EQ(c.error.HTTPCode(), c.status);
  }
}

TEST(ErrorTest, FailureKeepsItsIdentityThroughContext) {
  // `Wrap` prefixes the context and ": ". `Is` still matches the wrapped code, and `error()` is
  // null because this is not a client-facing error.
  const Failure unsupported = Failure(ErrUnsupportedValue).Wrap("width");
  EXPECT_EQ(unsupported.message(), "width: unsupported value");
  EXPECT_TRUE(unsupported.Is(ErrUnsupportedValue));
  EXPECT_FALSE(unsupported.Is(ErrImageSizeExceeded));
  EXPECT_EQ(unsupported.error(), nullptr);
  EXPECT_STREQ(unsupported.code().category().name(), "tessarind.operations");
  EXPECT_EQ(Failure(ErrImageSizeExceeded).message(), "image size exceeds the maximum");

  // The chain matches both the encode error and the resolution error inside it, and the message
  // joins every layer from the outside in.
  const Failure engine = Failure(imaging::WrapError(imaging::ErrEncode, "as webp",
                                                    imaging::Error(imaging::ErrResolutionTooBig)))
                             .Wrap("step 2");
  EXPECT_EQ(engine.message(), "step 2: cannot encode image as webp: image resolution is too big");
  EXPECT_TRUE(engine.Is(imaging::ErrEncode));
  EXPECT_TRUE(engine.Is(imaging::ErrResolutionTooBig));
  EXPECT_FALSE(engine.Is(ErrUnsupportedValue));

  // A client-facing error keeps its message and status whatever the context.
  const Failure client = Failure(ErrBadImageURL()).Wrap("fetch");
  // A client-facing error ignores the context in its message, so the client sees exactly the
  // catalogue text.
  ASSERT_NE(client.error(), nullptr);
  EXPECT_EQ(*client.error(), ErrBadImageURL());
  EXPECT_EQ(client.message(), "Invalid image URL");

  const Failure plain = Failure::Plain("stream closed").Wrap("read");
  EXPECT_EQ(plain.message(), "read: stream closed");
  EXPECT_TRUE(plain.Is(Errc::kPlain));
  EXPECT_FALSE(plain.Is(ErrUnsupportedValue));
}

// Any invalid sequence yields U+FFFD with size 1, so a caller that advances by the size resumes at
// the next byte. For example "\xE2\x82z" gives two replacement characters before the z, as in the
// JSON test.
TEST(ErrorTest, DecodeRuneFollowsUTF8) {
  const struct {
    std::string_view bytes;
    char32_t rune;
    std::size_t size;
  } kCases[] = {
      {"A", 'A', 1},
      {"\xC2\x80", 0x80, 2},
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},
      {"\xEF\xBF\xBD", 0xFFFD, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\x80", 0xFFFD, 1},              // continuation byte alone
      {"\xC1\xBF", 0xFFFD, 1},          // overlong
      {"\xE0\x9F\xBF", 0xFFFD, 1},      // overlong
      {"\xED\xA0\x80", 0xFFFD, 1},      // surrogate
      {"\xF0\x8F\xBF\xBF", 0xFFFD, 1},  // overlong
      {"\xF4\x90\x80\x80", 0xFFFD, 1},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0xFFFD, 1},
      {"\xE2\x82", 0xFFFD, 1},  // cut short
      {"\xE2\x82\x41", 0xFFFD, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    const auto [rune, size] = DecodeRune(c.bytes);
    EXPECT_EQ(rune, c.rune);
    EXPECT_EQ(size, c.size);
  }
}

}  // namespace
}  // namespace tessarind::operations
