/*
 * Tests how a failed request is answered. ErrorReply writes the error as JSON with a status taken
 * from its code. When a placeholder is enabled or a placeholder file is set, it instead sends the
 * placeholder image, sized and typed from the request's query, with the error's JSON in an Error
 * header. replyWithPlaceholder falls back to a 400 JSON reply when the image cannot be produced,
 * and sendErrorResponse writes the bare JSON error body. The fixtures decode the images to check
 * their sizes.
 */
#include "service/application/error_reply.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "operations/scalar.h"
#include "service/application/placeholder.h"
#include "support/fixtures.h"
#include "support/request.h"

namespace tessarind::service {
namespace {

using testing::MakeRequest;

// PlaceholderStatus is left at its default, so replies carry the error's own status, for example
// 401 for a rejected API key.
ServerOptions WithPlaceholder() {
  ServerOptions o;
  o.EnablePlaceholder = true;
  o.PlaceholderImage = defaultPlaceholder;
  return o;
}

struct Decoded {
  int width = 0, height = 0;
};

// Returns 0 by 0 when the bytes do not decode, so a size check fails instead of reading a null
// image.
Decoded SizeOf(const std::string& bytes) {
  testing::ImageRef image = testing::Decode(bytes);
  if (!image) return {};
  return {vips_image_get_width(image.get()), vips_image_get_height(image.get())};
}

TEST(PlaceholderTest, BuiltInImage) {
  const std::string& p = defaultPlaceholder;
  ASSERT_GT(p.size(), 1000u);
  // SOI, then the JFIF 1.01 APP0 segment without density unit, 1:1.
  EXPECT_EQ(
      p.substr(0, 20),
      std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20));
  EXPECT_EQ(p.substr(p.size() - 2), "\xFF\xD9");
  // Baseline: SOF0 with 8-bit samples, 400 x 400, three components Y 2x2, Cb and Cr 1x1.
  const auto sof = p.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  EXPECT_EQ(p.substr(sof + 4, 15),
            std::string("\x08\x01\x90\x01\x90\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 15));
  EXPECT_EQ(p.find("\xFF\xC2"), std::string::npos) << "progressive";
  const Decoded d = SizeOf(p);
  EXPECT_EQ(d.width, 400);
  EXPECT_EQ(d.height, 400);
}

TEST(ErrorReplyTest, JsonReply) {
  static constexpr struct {
    std::int64_t code;
    int status;
  } kCases[] = {
      {413, 413}, {400, 400}, {511, 511}, {304, 503}, {204, 503}, {512, 503}, {0, 503},
  };
  // Codes 413, 400 and 511 are used as the status, while 304, 204, 512 and 0 all give 503. The
  // body still carries the original code.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    Request r = MakeRequest("/resize?width=100");
    ResponseWriter w;
    // These headers are set beforehand to show that the error reply removes ETag and Last-Modified
    // but leaves Cache-Control and Vary alone.
    w.Header().Set("ETag", "\"abc\"");
    w.Header().Set("Last-Modified", "Tue, 10 Nov 2009 23:00:00 GMT");
    w.Header().Set("Cache-Control", "public, max-age=60");
    w.Header().Set("Vary", "Accept");
    // The message holds angle brackets, and the body must still equal e.JSON() exactly.
    const operations::Error e = operations::NewError("Too <big>", c.code);
    ErrorReply(r, w, e, ServerOptions{});
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), e.JSON());
    EXPECT_EQ(nlohmann::json::parse(w.body())["status"], c.code);
    EXPECT_FALSE(w.Header().Has("ETag"));
    EXPECT_FALSE(w.Header().Has("Last-Modified"));
    EXPECT_FALSE(w.Header().Has("Error"));
    EXPECT_EQ(w.Header().Get("Cache-Control"), "public, max-age=60");
    EXPECT_EQ(w.Header().Get("Vary"), "Accept");
  }
}

TEST(ErrorReplyTest, PlaceholderDefaultSize) {
  Request r = MakeRequest("/resize");
  ResponseWriter w;
  w.Header().Set("ETag", "\"abc\"");
  // With no size in the query, the placeholder keeps its own 400 by 400 size.
  ErrorReply(r, w, operations::ErrAPIKeyRejected(), WithPlaceholder());
  EXPECT_EQ(w.status(), 401);
  EXPECT_EQ(w.Header().Get("Content-Type"), "image/jpeg");
  EXPECT_EQ(w.Header().Get("Error"), operations::ErrAPIKeyRejected().JSON());
  EXPECT_FALSE(w.Header().Has("ETag"));
  const Decoded d = SizeOf(w.body());
  EXPECT_EQ(d.width, 400);
  EXPECT_EQ(d.height, 400);
}

TEST(ErrorReplyTest, PlaceholderSizes) {
  static constexpr struct {
    std::string_view query;
    int width, height;
  } kCases[] = {
      {"width=200&height=100", 200, 100},        // stretched, not cropped
      {"width=300&aspectratio=16:9", 300, 169},  // 168.75 rounds up
      {"height=90&aspectratio=16:9", 160, 90},
      {"width=300&height=100&aspectratio=1:1", 300, 100},  // both sides given: ratio unused
      {"width=120", 120, 400},                             // the other side is kept
      {"width=800&height=50", 800, 50},                    // enlarged
      {"width=150&width=50&height=30", 150, 30},           // the first value counts
      {"width=100&aspectratio=", 100, 400},
  };
  // With one side and a ratio, the other side follows the ratio: a height of 90 at 16:9 gives a
  // width of 90 * 16 / 9 = 160. An empty aspectratio counts as none.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    Request r = MakeRequest("/resize?" + std::string(c.query));
    ResponseWriter w;
    ErrorReply(r, w, operations::ErrRouteNotFound(), WithPlaceholder());
    ASSERT_EQ(w.status(), 404) << w.body();
    const Decoded d = SizeOf(w.body());
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
  }
}

TEST(ErrorReplyTest, PlaceholderTypesAndStatus) {
  {
    Request r = MakeRequest("/resize?type=webp&width=40");
    ResponseWriter w;
    ServerOptions o = WithPlaceholder();
    // PlaceholderStatus overrides the error's status. type=webp re-encodes the placeholder and
    // sets the matching content type.
    o.PlaceholderStatus = 200;
    ErrorReply(r, w, operations::ErrUnreadableImage(), o);
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.Header().Get("Content-Type"), "image/webp");
    EXPECT_EQ(w.Header().Get("Error"), operations::ErrUnreadableImage().JSON());
    EXPECT_EQ(SizeOf(w.body()).width, 40);
  }
  {
    // A placeholder file in another format keeps its format when no type is
    // asked for; "auto" asks for none.
    Request r = MakeRequest("/resize?type=auto");
    ResponseWriter w;
    ServerOptions o;
    // Setting the Placeholder path without EnablePlaceholder still produces an image reply, and
    // its status falls back to the error's HTTP code.
    o.Placeholder = "/srv/placeholder.png";
    testing::ImageRef image = testing::Pattern(16, 8, 4);
    o.PlaceholderImage = testing::Encode(image.get(), ".png");
    ErrorReply(r, w, operations::ErrCannotProcess(), o);
    EXPECT_EQ(w.status(), operations::ErrCannotProcess().HTTPCode());
    EXPECT_EQ(w.Header().Get("Content-Type"), "image/png");
    EXPECT_EQ(SizeOf(w.body()).width, 16);
  }
}

TEST(ErrorReplyTest, PlaceholderFailuresFallBack) {
  // The expected message for a non-numeric size comes from parseInt itself, so the test does not
  // depend on its wording.
  const std::string abc = operations::parseInt("abc").error().message();
  static const struct {
    std::string_view query;
    double maxMegapixels;
    std::string message;
  } kCases[] = {
      {"width=abc", 18, abc},
      {"width=10&height=abc", 18, abc},
      {"type=svg", 18, "unsupported image format"},
      {"type=pdf&width=10", 18, "unsupported image format"},
      {"width=1000&height=1000", 0.5, "image resolution is too big"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    Request r = MakeRequest("/resize?" + std::string(c.query));
    ResponseWriter w;
    ServerOptions o = WithPlaceholder();
    // A 1000 by 1000 request is 1 megapixel, which is over the 0.5 limit set here.
    o.MaxAllowedPixels = c.maxMegapixels;
    // PlaceholderStatus is set to 200 to show that the fallback ignores it and answers 400.
    o.PlaceholderStatus = 200;
    const operations::Failure f = replyWithPlaceholder(r, w, operations::ErrAPIKeyRejected(), o);
    // A null error signals that the placeholder failed and the JSON fallback was written instead.
    // That fallback puts "error" first and ends with a newline.
    EXPECT_EQ(f.error(), nullptr);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
    EXPECT_FALSE(w.Header().Has("Error"));
    const auto body = nlohmann::ordered_json::parse(w.body());
    EXPECT_EQ(body.begin().key(), "error");
    EXPECT_NE(body["error"].get<std::string>().find(c.message), std::string::npos) << w.body();
    EXPECT_EQ(body["status"], 400);
    EXPECT_EQ(w.body().back(), '\n');
  }
  // Success returns the error that was reported.
  Request r = MakeRequest("/resize?width=10");
  ResponseWriter w;
  const operations::Failure f =
      replyWithPlaceholder(r, w, operations::ErrAPIKeyRejected(), WithPlaceholder());
  ASSERT_NE(f.error(), nullptr);
  EXPECT_EQ(*f.error(), operations::ErrAPIKeyRejected());
}

TEST(ErrorReplyTest, SendErrorResponse) {
  static constexpr struct {
    std::string_view message;
    int status;
    std::string_view body;
  } kCases[] = {
      {"bad width", 400, "{\"error\":\"bad width\",\"status\":400}\n"},
      {"", 500, "{\"error\":\"\",\"status\":500}\n"},
      {"a \"q\" <b>", 400, "{\"error\":\"a \\\"q\\\" \\u003cb\\u003e\",\"status\":400}\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.message);
    ResponseWriter w;
    sendErrorResponse(w, c.status, c.message);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), c.body);
  }
}

}  // namespace
}  // namespace tessarind::service
