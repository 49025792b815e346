/*
 * Checks the Source that NewSource builds from encoded bytes or from a caller's shared string. The
 * cases cover the accessors (type, size, bytes, metadata) and the image handed out by image().
 * They count live libvips objects to show that the first call reuses the image Source already
 * holds, that later calls decode again, and that Close frees every libvips object while metadata
 * and bytes stay readable. Further cases cover moves, the error kinds for empty or unreadable
 * input, and many threads opening and closing Sources of every format at once.
 */
#include "imaging/source.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fixtures.h"
#include "support/stderr_capture.h"
#include "support/vips_objects.h"

namespace tessarind::imaging {
namespace {

using enum ImageType;

using testing::Encode;
using testing::Pattern;

TEST(SourceTest, AccessorsReportTheOpenedImage) {
  const std::string png = Encode(Pattern(64, 48, 4).get(), ".png");
  auto source = NewSource(png);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->Type(), PNG);
  EXPECT_EQ(source->Size(), (Size{64, 48}));
  EXPECT_EQ(source->Bytes(), png);
  // Metadata is read into a local copy, so the four checks below all look at one snapshot.
  const Metadata m = source->Metadata();
  EXPECT_TRUE(m.Alpha);
  EXPECT_EQ(m.Channels, 4);
  EXPECT_EQ(m.Pages, 1);
  EXPECT_EQ(m.Orientation, 0);
}

TEST(SourceTest, SharesTheCallersBytes) {
  auto bytes = std::make_shared<const std::string>(Encode(Pattern(8, 8).get(), ".jpg"));
  auto source = NewSource(bytes);
  ASSERT_TRUE(source);
  // Equal data pointers show the Source keeps the caller's shared string instead of copying its
  // characters.
  EXPECT_EQ(source->Bytes().data(), bytes->data());
}

TEST(SourceTest, FirstImageReusesTheHeaderLaterOnesDecodeAgain) {
  auto source = NewSource(Encode(Pattern(32, 16).get(), ".webp"));
  ASSERT_TRUE(source);
  // Taken after NewSource, so this count already includes the image the Source holds from opening.
  const int live_with_header = testing::LiveVipsObjects();
  {
    auto first = source->image();
    ASSERT_TRUE(first && *first);
    // Handing out the header image makes no new libvips object.
    EXPECT_EQ(testing::LiveVipsObjects(), live_with_header);
  }
  auto second = source->image();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(vips_image_get_width(second->get()), 32);
  auto third = source->image();
  ASSERT_TRUE(third && *third);
  // Different pointers show each call after the first returns a freshly decoded image, not a
  // shared one.
  EXPECT_NE(second->get(), third->get());
}

TEST(SourceTest, CloseReleasesEverythingAndIsIdempotent) {
  const int before = testing::LiveVipsObjects();
  auto source = NewSource(Encode(Pattern(16, 16).get(), ".png"));
  ASSERT_TRUE(source);
  // Opening alone creates libvips objects, which Close must later give back.
  EXPECT_GT(testing::LiveVipsObjects(), before);
  source->Close();
  EXPECT_EQ(testing::LiveVipsObjects(), before);
  // A second Close must neither fail nor release anything twice; the reads after it still work.
  source->Close();
  EXPECT_EQ(source->Size(), (Size{16, 16}));  // metadata stays readable
  EXPECT_FALSE(source->Bytes().empty());
  // A closed Source opened from bytes decodes them again on demand.
  auto again = source->image();
  ASSERT_TRUE(again && *again);
}

TEST(SourceTest, MovedSourceKeepsItsImage) {
  auto source = NewSource(Encode(Pattern(10, 6).get(), ".gif"));
  ASSERT_TRUE(source);
  // Move construction here and move assignment over a live PNG Source below: the GIF's image must
  // survive both.
  Source moved = std::move(*source);
  Source target = *NewSource(Encode(Pattern(3, 3).get(), ".png"));
  target = std::move(moved);
  auto image = target.image();
  ASSERT_TRUE(image && *image);
  // ComputePixels makes the image's pixels be computed, so a dangling image after the moves would
  // show here.
  EXPECT_TRUE(testing::ComputePixels(image->get()));
  EXPECT_EQ(target.Type(), GIF);
}

TEST(SourceTest, OpeningErrors) {
  testing::StderrCapture capture;
  auto empty = NewSource(std::string());
  ASSERT_FALSE(empty);
  // An empty string and a null shared pointer both map to ErrEmptyBuffer.
  EXPECT_TRUE(empty.error().Is(ErrEmptyBuffer));
  auto null_bytes = NewSource(std::shared_ptr<const std::string>());
  ASSERT_FALSE(null_bytes);
  EXPECT_TRUE(null_bytes.error().Is(ErrEmptyBuffer));
  auto text = NewSource(std::string("plain text, no image"));
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().Is(ErrUnsupportedFormat));
  // Opening errors are reported only through the returned error, with nothing written to standard
  // error.
  EXPECT_EQ(capture.Finish(), "");
}

// Many threads opening, decoding and closing Sources of every format at once.
TEST(SourceTest, ConcurrentOpenAndClose) {
  const auto& samples = testing::FormatSamples();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // (t + i) % size rotates the formats, so each thread meets every sample and threads
        // started together open different ones; with 5 samples, thread 3 at i = 4 takes sample 2.
        const auto& sample = samples[(t + i) % samples.size()];
        auto source = NewSource(sample.bytes);
        if (!source || source->Type() != sample.type) {
          ++failures;
          continue;
        }
        auto image = source->image();
        if (!image || !testing::ComputePixels(image->get())) ++failures;
        source->Close();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Any failed open, wrong type, failed decode or failed pixel computation in any thread adds to
  // this shared count.
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace tessarind::imaging
