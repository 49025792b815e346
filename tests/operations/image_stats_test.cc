/*
 * Checks that ImageStats takes the input format, byte count and pixel count from an opened source,
 * and maps an output MIME type to a short name.
 */
#include "operations/image_stats.h"

#include <gtest/gtest.h>

#include "imaging/source.h"
#include "support/fixtures.h"

namespace tessarind::operations {
namespace {

TEST(ImageStatsTest, FromSourceAndOutputType) {
  testing::ImageRef image = testing::Pattern(30, 20);
  std::string png = testing::Encode(image.get(), ".png");
  auto source = imaging::NewSource(png);
  ASSERT_TRUE(source.has_value());
  ImageStats s;
  s.setInput(*source, png.size());
  // The source is closed before the fields are checked, and the checks below still hold.
  source->Close();
  EXPECT_EQ(s.Input, "png");
  EXPECT_EQ(s.Bytes, static_cast<std::int64_t>(png.size()));
  // The 30 x 20 pattern gives 600 pixels, kept as a double.
  EXPECT_EQ(s.Pixels, 600.0);
  EXPECT_EQ(s.Output, "");

  // A MIME type that carries parameters is not stripped first, so it maps to unknown.
  static constexpr struct {
    std::string_view mime, want;
  } kOutputs[] = {
      {"application/json", "json"}, {"image/webp", "webp"},         {"image/jpeg", "jpeg"},
      {"text/plain", "unknown"},    {"image/webp; q=1", "unknown"},
  };
  for (const auto& c : kOutputs) {
    SCOPED_TRACE(c.mime);
    s.setOutput(c.mime);
    EXPECT_EQ(s.Output, c.want);
  }
}

}  // namespace
}  // namespace tessarind::operations
