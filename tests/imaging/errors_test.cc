/*
 * Checks the imaging error type. Each sentinel code carries a fixed message in the
 * "tessarind.imaging" category. Wrap and WrapError prefix context as "context: message", and Is
 * still matches the sentinel and any wrapped cause. VipsError turns libvips's global error buffer
 * into an error and empties the buffer.
 */
#include "imaging/errors.h"

#include <gtest/gtest.h>
#include <vips/vips.h>

namespace tessarind::imaging {
namespace {

TEST(ErrorsTest, SentinelMessages) {
  const std::pair<Errc, std::string_view> kCases[] = {
      {ErrEmptyBuffer, "image buffer is empty"},
      {ErrUnsupportedFormat, "unsupported image format"},
      {ErrNoSuchPage, "the image has no such page"},
      {ErrExtractAreaRequired, "extract area width/height params are required"},
      {ErrResolutionTooBig, "image resolution is too big"},
      {ErrEncode, "cannot encode image"},
  };
  for (const auto& [errc, text] : kCases) {
    SCOPED_TRACE(text);
    const Error e(errc);
    EXPECT_EQ(e.message(), text);
    EXPECT_TRUE(e.Is(errc));
    EXPECT_EQ(e.code(), errc);
    EXPECT_STREQ(e.code().category().name(), "tessarind.imaging");
  }
  // Is compares codes, so two different sentinels never match each other.
  EXPECT_FALSE(Error(ErrEmptyBuffer).Is(ErrUnsupportedFormat));
}

TEST(ErrorsTest, IdentitySurvivesContext) {
  const Error e = Error(ErrResolutionTooBig).Wrap("frame 3").Wrap("pipeline step 2");
  EXPECT_EQ(e.message(), "pipeline step 2: frame 3: image resolution is too big");
  EXPECT_TRUE(e.Is(ErrResolutionTooBig));
  EXPECT_FALSE(e.Is(ErrEncode));
}

TEST(ErrorsTest, EncodeErrorIsRecognisedAsItselfAndItsCause) {
  // vips_error appends to libvips's process-wide error buffer, which the next VipsError call
  // reads.
  vips_error("webpsave", "%s", "unable to encode");
  const Error cause = VipsError();
  EXPECT_EQ(cause.message(), "webpsave: unable to encode");
  EXPECT_TRUE(cause.Is(Errc::kVips));

  const Error e = WrapError(ErrEncode, "as webp", cause).Wrap("convert");
  EXPECT_EQ(e.message(), "convert: cannot encode image as webp: webpsave: unable to encode");
  EXPECT_TRUE(e.Is(ErrEncode));
  EXPECT_TRUE(e.Is(cause.code()));
  EXPECT_FALSE(e.Is(ErrUnsupportedFormat));

  // The cause need not come from libvips: a sentinel wrapped in another sentinel keeps both codes
  // matchable.
  const Error from_sentinel = WrapError(ErrEncode, "as avif", Error(ErrResolutionTooBig));
  EXPECT_TRUE(from_sentinel.Is(ErrEncode));
  EXPECT_TRUE(from_sentinel.Is(ErrResolutionTooBig));
}

TEST(ErrorsTest, VipsErrorTakesAndClearsTheBuffer) {
  vips_error("first", "%s", "one");
  vips_error("second", "%s", "two");
  EXPECT_EQ(VipsError().message(), "first: one\nsecond: two");
  EXPECT_STREQ(vips_error_buffer(), "");
  // A second call finds the buffer empty and falls back to a generic message.
  EXPECT_EQ(VipsError().message(), "libvips error");
}

}  // namespace
}  // namespace tessarind::imaging
