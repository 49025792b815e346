/*
 * Checks the libvips wrappers that act on global or per-image state: the worker-thread count,
 * memory statistics from the libvips tracked allocator, interpretation nicknames, setting and
 * removing a blob field on an image, and keeping library log output off standard error. The tests
 * share one libvips instance, so the concurrency test puts back the value it found.
 */
#include "imaging/vips.h"

#include <gtest/gtest.h>

#include "imaging/load.h"
#include "support/fixtures.h"
#include "support/stderr_capture.h"

namespace tessarind::imaging {
namespace {

TEST(VipsTest, SetConcurrency) {
  const int before = vips_concurrency_get();
  // Each pair is an input and the thread count libvips should then report: counts below 1 become 1
  // (-3 and 0 both give 1), and larger counts pass through unchanged.
  const std::pair<std::int64_t, int> kCases[] = {{-3, 1}, {0, 1}, {1, 1}, {4, 4}, {7, 7}};
  for (const auto& [n, want] : kCases) {
    SCOPED_TRACE(n);
    SetConcurrency(n);
    EXPECT_EQ(vips_concurrency_get(), want);
  }
  // Restores the starting value so that later tests in the same process run with the original
  // thread count.
  SetConcurrency(before);
}

TEST(VipsTest, ReadMemStatsFollowsTrackedAllocations) {
  const MemStats before = ReadMemStats();
  // Allocates 1 << 20 = 1,048,576 bytes through the tracked allocator, so the tracked total must
  // grow by at least that much and the allocation count by exactly one.
  void* block = vips_tracked_malloc(1 << 20);
  const MemStats during = ReadMemStats();
  EXPECT_GE(during.Mem, before.Mem + (1 << 20));
  EXPECT_EQ(during.Allocs, before.Allocs + 1);
  EXPECT_GE(during.MemHigh, during.Mem);
  vips_tracked_free(block);
  const MemStats after = ReadMemStats();
  // Freeing the block brings the total back to its starting value, while the high-water mark keeps
  // the peak reached during the allocation.
  EXPECT_EQ(after.Mem, before.Mem);
  EXPECT_GE(after.MemHigh, during.Mem);
  EXPECT_GE(after.Files, 0);
}

TEST(VipsTest, InterpretationNick) {
  EXPECT_EQ(interpretationNick(VIPS_INTERPRETATION_sRGB), "srgb");
  EXPECT_EQ(interpretationNick(VIPS_INTERPRETATION_B_W), "b-w");
  EXPECT_EQ(interpretationNick(VIPS_INTERPRETATION_CMYK), "cmyk");
  EXPECT_EQ(interpretationNick(VIPS_INTERPRETATION_RGB16), "rgb16");
}

TEST(VipsTest, SetBlobAndRemoveField) {
  ImageRef image = testing::Pattern(4, 4);
  const std::string data = "gain map bytes";
  setBlob(image.get(), "gainmap-data", data);
  const void* stored = nullptr;
  size_t length = 0;
  ASSERT_EQ(vips_image_get_blob(image.get(), "gainmap-data", &stored, &length), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(stored), length), data);
  // The stored pointer differs from the string's own buffer, so the field survives after `data` is
  // gone.
  EXPECT_NE(stored, data.data());  // a copy

  removeField(image.get(), "gainmap-data");
  EXPECT_EQ(vips_image_get_typeof(image.get(), "gainmap-data"), 0u);
  // Removing a missing field, whether already removed or never set, must leave the libvips error
  // buffer empty, as checked below.
  removeField(image.get(), "gainmap-data");  // absent: silently nothing
  removeField(image.get(), "never-there");
  EXPECT_STREQ(vips_error_buffer(), "");
}

// libvips and GLib warnings (a truncated JPEG, HEIF's colour profile notice)
// never reach standard error.
TEST(VipsTest, LibraryMessagesAreSilenced) {
  // Encoding happens before the capture starts, so only the steps that follow count towards the
  // output being checked.
  const std::string jpeg = testing::Encode(testing::Pattern(64, 64).get(), ".jpg");
  testing::StderrCapture capture;
  g_warning("a GLib warning from %s", "a test");
  g_log("VIPS", G_LOG_LEVEL_WARNING, "a libvips-domain warning");
  g_log_structured("VIPS", G_LOG_LEVEL_MESSAGE, "MESSAGE", "a structured message");
  // The first half of the JPEG bytes still opens, because the header is intact; the damage shows
  // only when `ComputePixels` forces the decode.
  const std::string half = jpeg.substr(0, jpeg.size() / 2);
  auto truncated = imaging::open(half);
  ASSERT_TRUE(truncated);
  testing::ComputePixels(truncated->image.get());
  // Every sample format is also decoded in full, so that warnings from any loader would be caught.
  for (const auto& sample : testing::FormatSamples()) {
    auto opened = imaging::open(sample.bytes);
    ASSERT_TRUE(opened);
    testing::ComputePixels(opened->image.get());
  }
  EXPECT_EQ(capture.Finish(), "");
}

}  // namespace
}  // namespace tessarind::imaging
