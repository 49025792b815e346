#include "sources/body_source.h"

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (sanitizer/allocator_interface.h, not always installed).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/body_reader.h"

namespace tessarind::sources {
namespace {

using operations::Error;
using Body = testing::TestBody;

Body Chunks(std::string data, std::size_t piece = 7, std::int64_t failAfter = -1) {
  return testing::ChunkedBody(std::move(data), piece, failAfter);
}

constexpr std::string_view kForm = "multipart/form-data; boundary=XyZ";

std::string Part(std::string_view name, std::string_view body) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
         "\"; filename=\"x.jpg\"\r\nContent-Type: image/jpeg\r\n\r\n" + std::string(body) + "\r\n";
}
const std::string kClose = "--XyZ--\r\n";

Request Post(std::string_view contentType, const BodyReader& body,
             std::int64_t contentLength = -1) {
  Request r;
  r.method = "POST";
  if (!contentType.empty()) r.headers.Set("Content-Type", std::string(contentType));
  r.body = body;
  r.contentLength = contentLength;
  return r;
}

TEST(BodySourceTest, MatchesPostAndPut) {
  BodyImageSource source({});
  for (const char* method : {"POST", "PUT"}) {
    Request r;
    r.method = method;
    EXPECT_TRUE(source.Matches(r)) << method;
  }
  for (const char* method : {"GET", "HEAD", "post", "Put", "PATCH", ""}) {
    Request r;
    r.method = method;
    EXPECT_FALSE(source.Matches(r)) << method;
  }
}

TEST(BodySourceTest, IsFormBodyIsACaseSensitivePrefix) {
  for (const char* type : {"multipart/form-data; boundary=x", "multipart/", "multipart/whatever"}) {
    EXPECT_TRUE(isFormBody(Post(type, {}))) << type;
  }
  for (const char* type :
       {"", "Multipart/form-data; boundary=x", " multipart/form-data", "image/jpeg"}) {
    EXPECT_FALSE(isFormBody(Post(type, {}))) << type;
  }
  // The first Content-Type counts.
  Request r = Post("image/png", {});
  r.headers.Add("Content-Type", "multipart/form-data; boundary=x");
  EXPECT_FALSE(isFormBody(r));
}

TEST(BodySourceTest, GetImage) {
  const std::string big(2000, 'r');
  const std::string fileOf900(900, 'f');
  std::string form5000 = Part("other", std::string(4000, 'o')) + Part("file", fileOf900);
  form5000 += kClose;
  const std::string multipartText = Part("file", "jpeg") + kClose;
  struct Case {
    const char* name;
    std::string contentType;
    std::string body;
    std::int64_t contentLength;
    std::int64_t limit;
    std::string want;     // the bytes, when `error` is empty
    std::string error;    // the failure's text
    std::int64_t status;  // its status, 0 for a plain error
  };
  const Case kCases[] = {
      {"raw body", "image/jpeg", "\xFF\xD8\xFFraw", 6, 0, "\xFF\xD8\xFFraw", "", 0},
      {"raw body without Content-Type", "", "bytes", -1, 0, "bytes", "", 0},
      {"empty raw body: no bytes, no error", "image/png", "", 0, 1000, "", "", 0},
      {"capital M: the multipart text is the image", "Multipart/form-data; boundary=XyZ",
       multipartText, -1, 0, multipartText, "", 0},
      {"the second part is the file", std::string(kForm),
       Part("other", "nope") + Part("file", "yes") + kClose, -1, 0, "yes", "", 0},
      {"two file parts: the first wins", std::string(kForm),
       Part("file", "one") + Part("file", "two") + kClose, -1, 0, "one", "", 0},
      {"parts after the file are not looked at", std::string(kForm),
       Part("file", "img") + "--XyZ\r\n garbage", -1, 0, "img", "", 0},
      {"no file part", std::string(kForm), Part("files", "x") + Part("", "y") + kClose, -1, 0, "",
       "http: no such file", 0},
      {"empty file part", std::string(kForm), Part("file", "") + kClose, -1, 0, "",
       "Empty or unreadable image", 400},
      {"not a form", "multipart/alternative; boundary=XyZ", multipartText, -1, 0, "",
       "request Content-Type isn't multipart/form-data", 0},
      {"no boundary", "multipart/form-data", multipartText, -1, 0, "",
       "no multipart boundary param in Content-Type", 0},
      {"broken form", std::string(kForm), "--XyZ\r\nbroken header\r\n\r\n", -1, 0, "",
       "malformed MIME header line: broken header", 0},
      {"file part cut short", std::string(kForm),
       "--XyZ\r\nContent-Disposition: form-data; name=file\r\n\r\nabc", -1, 0, "", "unexpected EOF",
       0},
      {"declared length above the limit", "image/jpeg", big, 2000, 1000, "",
       "image size exceeds the maximum of 1000 bytes: 2000 bytes", 413},
      {"chunked body above the limit", "image/jpeg", big, -1, 1000, "",
       "image size exceeds the maximum of 1000 bytes", 413},
      {"declared small, sent large", "image/jpeg", big, 10, 1000, "",
       "image size exceeds the maximum of 1000 bytes", 413},
      {"raw body at the limit", "image/jpeg", std::string(1000, 'r'), 1000, 1000,
       std::string(1000, 'r'), "", 0},
      {"large form, small file part", std::string(kForm), form5000,
       static_cast<std::int64_t>(form5000.size()), 1000, fileOf900, "", 0},
      {"file part above the limit", std::string(kForm),
       Part("file", std::string(1001, 'f')) + kClose, 5000, 1000, "",
       "image size exceeds the maximum of 1000 bytes", 413},
      {"no limit", "image/jpeg", std::string(3 << 20, 'n'), 3 << 20, 0, std::string(3 << 20, 'n'),
       "", 0},
      {"negative limit is none", std::string(kForm), form5000, -1, -1, fileOf900, "", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SourceConfig config;
    config.MaxAllowedSize = c.limit;
    BodyImageSource source(config);
    Body body = Chunks(c.body, 1000);
    Request r = Post(c.contentType, body.reader, c.contentLength);
    auto got = source.GetImage(r);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    const Error* e = got.error().error();
    EXPECT_EQ(e ? e->Code : 0, c.status);
    if (c.contentLength > c.limit && c.limit > 0 && c.status == 413 && !isFormBody(r)) {
      EXPECT_EQ(*body.reads, 0) << "a declared oversize body is refused unread";
    }
  }
}

TEST(BodySourceTest, ReadFailuresPassThrough) {
  const std::string form =
      Part("other", std::string(300, 'o')) + Part("file", std::string(300, 'f')) + kClose;
  for (const bool multipart : {false, true}) {
    for (std::int64_t failAfter : {0, 150, 400, 700}) {
      SCOPED_TRACE(::testing::Message()
                   << (multipart ? "form" : "raw") << ", failing after " << failAfter);
      BodyImageSource source({});
      Request r = Post(multipart ? kForm : "image/jpeg", Chunks(form, 64, failAfter).reader);
      auto got = source.GetImage(r);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "connection reset by peer");
      EXPECT_EQ(got.error().error(), nullptr);
    }
  }
}

std::size_t AllocatedBytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
  return mallinfo2().uordblks;
#else
  return 0;
#endif
}

// A 50 MB part before the file part streams through: it is never held.
TEST(BodySourceTest, SkippedPartsAreNotHeld) {
  const std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"big\"\r\n\r\n";
  const std::string tail = "\r\n" + Part("file", "the image") + kClose;
  constexpr std::size_t kFiller = 50 << 20;
  // Filler made of near misses of the delimiter.
  constexpr std::string_view kPattern = "\r\n--XyQ\r\n-\r\r\n--Xy0123456789abcdef";
  std::string filler;  // the pattern repeated, to copy from at any offset
  while (filler.size() < (64 << 10) + kPattern.size()) filler += kPattern;
  struct State {
    std::size_t sent = 0;
    std::size_t largestRead = 0;
    std::size_t baseline = AllocatedBytes();
    std::size_t peak = 0;
  };
  auto state = std::make_shared<State>();
  BodyReader lazy = [=](char* buf, std::size_t n) -> Expected<std::size_t> {
    State& s = *state;
    s.largestRead = std::max(s.largestRead, n);
    const std::size_t now = AllocatedBytes();
    s.peak = std::max(s.peak, now > s.baseline ? now - s.baseline : 0);
    std::size_t k = 0;
    if (s.sent < head.size()) {
      k = std::min(n, head.size() - s.sent);
      std::memcpy(buf, head.data() + s.sent, k);
    } else if (s.sent < head.size() + kFiller) {
      const std::size_t at = s.sent - head.size();
      k = std::min({n, kFiller - at, std::size_t{64} << 10});
      std::memcpy(buf, filler.data() + at % kPattern.size(), k);
    } else {
      const std::size_t at = s.sent - head.size() - kFiller;
      k = std::min(n, tail.size() - at);
      std::memcpy(buf, tail.data() + at, k);
    }
    s.sent += k;
    return k;
  };
  Request r = Post(kForm, lazy, -1);
  auto got = readFormBody(r, 0);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "the image");
  EXPECT_LE(state->largestRead, std::size_t{64} << 10);
  if (AllocatedBytes() == 0) GTEST_SKIP() << "no allocation statistics here";
  EXPECT_LT(state->peak, std::size_t{4} << 20) << "memory grew with the skipped part";
}

}  // namespace
}  // namespace tessarind::sources
