#include "imaging/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "imaging/cancellation.h"
#include "imaging/jxl.h"
#include "imaging/load.h"
#include "support/fixtures.h"

namespace tessarind::imaging {
namespace {

using enum ImageType;

using testing::Decode;
using testing::Encode;
using testing::Frames;
using testing::IntField;
using testing::Pattern;
using testing::PixelAt;

TEST(ProcessTest, OutputTypeDefaults) {
  struct Case {
    const char* name;
    std::string bytes;
    ImageType want;
  };
  const Case kCases[] = {
      {"jpeg stays jpeg", Encode(Pattern(8, 8).get(), ".jpg"), JPEG},
      {"webp stays webp", Encode(Pattern(8, 8).get(), ".webp"), WEBP},
      {"svg with alpha: png", testing::Svg(20, 10), PNG},
      {"pdf with alpha: png", testing::Pdf(1, 20, 10), PNG},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto result = imaging::Process(c.bytes, {});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->Type, c.want);
    EXPECT_EQ(DetermineType(result->Body), c.want);
  }
  for (const ImageType type : {SVG, PDF}) {
    auto refused = imaging::Process(testing::Svg(20, 10), {.Type = type});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(ErrUnsupportedFormat));
  }
  auto empty = imaging::Process("", {});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrEmptyBuffer));
}

TEST(ProcessTest, PagesAndTheirChecks) {
  const std::string gif = Encode(Frames(30, 20, 3, 4).get(), ".gif");
  const std::string jpeg = Encode(Pattern(30, 20).get(), ".jpg");
  const std::string pdf = testing::Pdf(2, 40, 20);
  struct Case {
    const char* name;
    const std::string* bytes;
    Options o;
  };
  const Case kNoSuchPage[] = {
      {"page 4 of a 3-frame gif", &gif, {.Page = 4}},
      {"page 2 of a jpeg", &jpeg, {.Page = 2}},
      {"page 3 of a 2-page pdf", &pdf, {.Page = 3}},
      {"page beyond anything", &gif, {.Page = INT64_MAX}},
  };
  for (const auto& c : kNoSuchPage) {
    SCOPED_TRACE(c.name);
    auto result = imaging::Process(*c.bytes, c.o);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(ErrNoSuchPage));
    EXPECT_EQ(result.error().message(), "the image has no such page");
  }
  // Page 2 with Animated on: a still image of the second frame.
  auto second = imaging::Process(gif, {.Page = 2, .Animated = true, .Type = PNG});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Size, (Size{30, 20}));
  ImageRef decoded = Decode(second->Body);
  ImageRef frame1 = Pattern(30, 20, 4, 1);
  EXPECT_NEAR(PixelAt(decoded.get(), 5, 5), PixelAt(frame1.get(), 5, 5), 16);
  // The second page of a PDF at a density.
  auto page = imaging::Process(pdf, {.Page = 2, .Density = 144});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Size, (Size{80, 40}));
}

TEST(ProcessTest, AnimationsAreProcessedFrameByFrame) {
  const std::string webp = Encode(Frames(100, 100, 10, 3).get(), ".webp");
  const std::string gif = Encode(Frames(100, 100, 10, 4).get(), ".gif");
  for (const auto& [name, bytes, out_type] :
       {std::tuple{"webp to gif", &webp, GIF}, std::tuple{"gif to webp", &gif, WEBP},
        std::tuple{"gif to gif", &gif, GIF}}) {
    SCOPED_TRACE(name);
    auto result = imaging::Process(*bytes, {.Width = 50, .Animated = true, .Type = out_type});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->Size, (Size{50, 50}));
    ImageRef all = Decode(result->Body, "[n=-1]");
    ASSERT_TRUE(all);
    EXPECT_EQ(vips_image_get_height(all.get()), 500);
    EXPECT_EQ(IntField(all.get(), VIPS_META_N_PAGES), 10);
    EXPECT_EQ(IntField(all.get(), VIPS_META_PAGE_HEIGHT), 50);
  }
  // Over all frames the limit counts every frame: 150 x 150 x 10 = 225000
  // after the frames (100000 decoded) are enlarged.
  auto limited =
      imaging::Process(webp, {.Width = 150, .Animated = true, .Type = GIF, .MaxPixels = 200000});
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().Is(ErrResolutionTooBig));
  EXPECT_TRUE(
      imaging::Process(webp, {.Width = 150, .Animated = true, .Type = GIF, .MaxPixels = 225000}));

  // Not animated: an output that cannot animate, page 1, or Animated off.
  const Options kStill[] = {
      {.Animated = true, .Type = PNG}, {.Page = 1, .Animated = true, .Type = GIF}, {.Type = GIF}};
  for (const Options& o : kStill) {
    auto still = imaging::Process(gif, o);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->Size, (Size{100, 100}));
    ImageRef one = Decode(still->Body, o.Type == GIF ? "[n=-1]" : "");
    ASSERT_TRUE(one);
    EXPECT_EQ(vips_image_get_height(one.get()), 100);
  }
}

// JPEG XL behaves as GIF and WebP do: its frames are counted, chosen, read and
// written as an animation.
TEST(ProcessTest, JpegXlAnimations) {
  const std::string gif = Encode(Frames(40, 30, 4, 3).get(), ".gif");
  auto jxl = imaging::Process(gif, {.Width = 20, .Animated = true, .Type = JXL});
  ASSERT_TRUE(jxl) << jxl.error().message();
  EXPECT_EQ(jxl->Size, (Size{20, 15}));
  EXPECT_EQ(jxlFrameCount(jxl->Body), 4);

  auto source = NewSource(jxl->Body);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->Type(), JXL);
  EXPECT_EQ(source->Metadata().Pages, 4);
  EXPECT_EQ(source->Size(), (Size{20, 15}));

  // The first frame, not the last, is the still image; page 3 is the third.
  ImageRef frame0 = Pattern(40, 30, 3, 0);
  ImageRef frame2 = Pattern(40, 30, 3, 2);
  for (const auto& [page, expected] : {std::pair{0, &frame0}, std::pair{3, &frame2}}) {
    SCOPED_TRACE(page);
    auto still = source->Process({.Width = 40, .Page = page, .Type = PNG});
    ASSERT_TRUE(still) << still.error().message();
    ImageRef decoded = Decode(still->Body);
    EXPECT_NEAR(PixelAt(decoded.get(), 20, 15), PixelAt(expected->get(), 20, 15), 40);
  }
  auto back = source->Process({.Animated = true, .Type = GIF});
  ASSERT_TRUE(back) << back.error().message();
  ImageRef all = Decode(back->Body, "[n=-1]");
  EXPECT_EQ(IntField(all.get(), VIPS_META_N_PAGES), 4);

  auto beyond = source->Process({.Page = 5});
  ASSERT_FALSE(beyond);
  EXPECT_TRUE(beyond.error().Is(ErrNoSuchPage));
}

TEST(ProcessTest, TransformFramesEdgeCases) {
  // A page height that does not divide the height: one tall frame.
  ImageRef strip = Frames(20, 10, 3, 3);
  ImageRef odd = testing::Copy(strip.get());
  vips_image_set_int(odd.get(), VIPS_META_PAGE_HEIGHT, 7);
  Options o{.Width = 10, .Type = GIF};
  ASSERT_TRUE(transformFrames(odd, o));
  EXPECT_EQ(IntField(odd.get(), VIPS_META_N_PAGES), 1);
  EXPECT_EQ(vips_image_get_width(odd.get()), 10);
  EXPECT_EQ(vips_image_get_height(odd.get()), 15);

  // A failing frame leaves the input in the caller's hands.
  ImageRef input = Frames(20, 10, 3, 3);
  VipsImage* const before = input.get();
  Options too_big{.Type = GIF, .MaxPixels = 10};
  auto failed = transformFrames(input, too_big);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(ErrResolutionTooBig));
  EXPECT_EQ(input.get(), before);

  // A raised cancellation stops before the first frame.
  Cancellation cancel;
  cancel.cancel();
  auto stopped = transformFrames(input, {.Width = 10, .Type = GIF, .Cancel = &cancel});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(ErrCancelled));
  EXPECT_EQ(input.get(), before);

  // Frames whose pixels cannot be computed (a truncated JPEG read strictly
  // fails only then) fail as their encoding would have, which lets a caller
  // try another format.
  const std::string jpeg = Encode(Pattern(64, 64).get(), ".jpg");
  const std::string truncated = jpeg.substr(0, jpeg.size() * 2 / 3);
  auto broken = decode(truncated, LoadOptions{.fail = true});
  ASSERT_TRUE(broken);
  vips_image_set_int(broken->get(), VIPS_META_PAGE_HEIGHT, 32);
  VipsImage* const unbroken = broken->get();
  auto unreadable = transformFrames(*broken, {.Type = WEBP});
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().Is(ErrEncode));
  EXPECT_EQ(broken->get(), unbroken);

  // Frames that together would be taller than libvips can hold are refused
  // before any memory is taken for them.
  ImageRef many = Frames(1, 1, 300, 3);
  auto tall = transformFrames(many, {.Padding = {10'000'000, 0, 0, 0}, .Type = GIF});
  ASSERT_FALSE(tall);
  EXPECT_TRUE(tall.error().Is(Errc::kVips));

  // Smart crop chooses a window per frame.
  ImageRef frames = Frames(60, 30, 4, 3);
  Options smart{.Width = 20, .Height = 20, .Gravity = GravitySmart, .Type = GIF};
  ASSERT_TRUE(transformFrames(frames, smart));
  EXPECT_EQ(vips_image_get_height(frames.get()), 80);
}

TEST(ProcessTest, FiveHundredFrames) {
  const std::string gif = Encode(Frames(8, 8, 500, 3).get(), ".gif");
  auto result = imaging::Process(gif, {.Width = 4, .Animated = true});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->Type, GIF);
  EXPECT_EQ(result->Size, (Size{4, 4}));
  ImageRef all = Decode(result->Body, "[n=-1]");
  EXPECT_EQ(IntField(all.get(), VIPS_META_N_PAGES), 500);
}

// Thousands of tiny frames (a few kilobytes of GIF) cost each frame the same
// whatever their number, and keep their order, their delays and the loop
// count.
TEST(ProcessTest, ThousandsOfTinyFrames) {
  constexpr int kFrames = 1500;
  // Neighbouring frames far apart in colour: encoders drop a frame too close
  // to the one before.
  std::vector<unsigned char> pixels(kFrames * 3);
  for (size_t i = 0; i < pixels.size(); ++i)
    pixels[i] = static_cast<unsigned char>(i / 3 * 97 + i % 3 * 50);
  ImageRef strip = ImageRef::Adopt(vips_image_new_from_memory_copy(pixels.data(), pixels.size(), 1,
                                                                   kFrames, 3, VIPS_FORMAT_UCHAR));
  ASSERT_TRUE(strip);
  vips_image_set_int(strip.get(), VIPS_META_PAGE_HEIGHT, 1);
  std::vector<int> delays(kFrames);
  for (int i = 0; i < kFrames; ++i) delays[i] = 10 * (i % 7 + 2);
  vips_image_set_array_int(strip.get(), "delay", delays.data(), kFrames);
  vips_image_set_int(strip.get(), "loop", 3);
  const std::string gif = Encode(strip.get(), ".gif");
  ImageRef input = Decode(gif, "[n=-1]");
  ASSERT_TRUE(input);

  for (const ImageType type : {GIF, WEBP}) {
    SCOPED_TRACE(String(type));
    // What the frames cost as they grow is engine_bench's (--frames-only).
    auto result =
        imaging::Process(gif, {.Width = 300, .Embed = true, .Animated = true, .Type = type});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->Size, (Size{1, 1}));

    ImageRef all = Decode(result->Body, "[n=-1]");
    ASSERT_TRUE(all);
    EXPECT_EQ(IntField(all.get(), VIPS_META_N_PAGES), kFrames);
    EXPECT_EQ(vips_image_get_height(all.get()), kFrames);
    EXPECT_EQ(IntField(all.get(), "loop"), 3);
    int* got = nullptr;
    int n = 0;
    ASSERT_EQ(vips_image_get_array_int(all.get(), "delay", &got, &n), 0);
    EXPECT_EQ(std::vector<int>(got, got + n), delays);
    for (const int f : {0, 1, 2, 750, kFrames - 1}) {
      SCOPED_TRACE(f);
      EXPECT_NEAR(PixelAt(all.get(), 0, f), PixelAt(input.get(), 0, f), 8);
    }
  }
}

TEST(ProcessTest, SourceProcessedTwiceDecodesAgain) {
  auto source = NewSource(Encode(Pattern(40, 20).get(), ".png"));
  ASSERT_TRUE(source);
  auto first = source->Process({.Width = 20, .Type = WEBP});
  auto second = source->Process({.Width = 10, .Type = JPEG});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->Size, (Size{20, 10}));
  EXPECT_EQ(second->Size, (Size{10, 5}));
  EXPECT_EQ(second->Type, JPEG);
}

TEST(ProcessTest, IntermediateSources) {
  auto source = NewSource(Encode(Pattern(200, 100, 4).get(), ".png"));
  ASSERT_TRUE(source);
  auto step = source->Transform({.Width = 100, .Type = PNG});
  ASSERT_TRUE(step) << step.error().message();
  EXPECT_TRUE(step->Bytes().empty());
  EXPECT_EQ(step->Size(), (Size{100, 50}));
  EXPECT_EQ(step->Type(), PNG);
  EXPECT_TRUE(step->Metadata().Alpha);

  // An intermediate can be processed any number of times, and transformed again.
  for (int i = 0; i < 2; ++i) {
    auto out = step->Process({.Rotate = 90, .Type = JPEG});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->Size, (Size{50, 100}));
  }
  auto next = step->Transform({.Flip = true, .StripMetadata = true});
  ASSERT_TRUE(next);
  source->Close();  // the chain no longer needs the original Source open
  step->Close();
  auto last = next->Process({.Width = 10});
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_EQ(last->Type, PNG);
  EXPECT_EQ(last->Size, (Size{10, 5}));

  // A page check still applies, without a reload.
  auto page = next->Process({.Page = 2});
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().Is(ErrNoSuchPage));
}

TEST(ProcessTest, IntermediateAnimation) {
  auto source = NewSource(Encode(Frames(40, 40, 5, 3).get(), ".webp"));
  ASSERT_TRUE(source);
  auto step = source->Transform({.Width = 20, .Animated = true, .Type = WEBP});
  ASSERT_TRUE(step) << step.error().message();
  EXPECT_EQ(step->Size(), (Size{20, 20}));
  EXPECT_EQ(step->Metadata().Pages, 5);
  // Kept animated by an output that can animate...
  auto gif = step->Process({.Type = GIF});
  ASSERT_TRUE(gif);
  EXPECT_EQ(gif->Size, (Size{20, 20}));
  // ...and processed as one tall image by one that cannot.
  auto png = step->Process({.Type = PNG});
  ASSERT_TRUE(png);
  EXPECT_EQ(png->Size, (Size{20, 100}));
}

TEST(ProcessTest, StripAndProfileFlagsCarryToTheFinalEncode) {
  ImageRef image = Pattern(20, 20);
  ImageRef tagged = testing::Copy(image.get());
  vips_image_set_int(tagged.get(), VIPS_META_ORIENTATION, 1);
  auto source = NewSource(Encode(tagged.get(), ".jpg"));
  ASSERT_TRUE(source);
  auto step = source->Transform({.StripMetadata = true});
  ASSERT_TRUE(step);
  auto out = step->Process({});
  ASSERT_TRUE(out);
  ImageRef decoded = Decode(out->Body);
  EXPECT_EQ(vips_image_get_typeof(decoded.get(), VIPS_META_EXIF_NAME), 0u);
}

// Decoding every frame makes one image of all of them: its pixels (the canvas
// times the frames) count against the limit before anything is decoded.
TEST(ProcessTest, AllFramesCountAgainstThePixelLimitBeforeTheyAreDecoded) {
  const Options animated{.Width = 300, .Animated = true, .Type = WEBP, .MaxPixels = 18e6};
  // 2000 x 2000 x 100: 400 megapixels in a file of 2 KB. What the refusal
  // costs against decoding is engine_bench's; here only a hang fails.
  const auto start = std::chrono::steady_clock::now();
  auto huge = imaging::Process(testing::Gif(2000, 2000, 100), animated);
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().Is(ErrResolutionTooBig));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));

  auto over = imaging::Process(testing::Gif(1000, 1000, 20), animated);  // 20 megapixels
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrResolutionTooBig));

  auto edge = imaging::Process(testing::Gif(1000, 1000, 18), animated);  // 18: not above
  ASSERT_TRUE(edge) << edge.error().message();
  EXPECT_EQ(edge->Size, (Size{300, 300}));

  // A still output decodes the first frame only.
  auto still = imaging::Process(testing::Gif(1000, 1000, 20), {.Width = 300, .MaxPixels = 18e6});
  ASSERT_TRUE(still) << still.error().message();
}

}  // namespace
}  // namespace tessarind::imaging
