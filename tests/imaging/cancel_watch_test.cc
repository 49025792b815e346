#include "imaging/cancel_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "imaging/process.h"
#include "support/fixtures.h"

namespace tessarind::imaging {
namespace {

using enum ImageType;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Raises the cancellation from another thread after `delay`.
class RaiseAfter {
 public:
  RaiseAfter(Cancellation& c, Clock::duration delay)
      : thread_([&c, delay] {
          std::this_thread::sleep_for(delay);
          c.cancel();
        }) {}
  ~RaiseAfter() { thread_.join(); }

 private:
  std::thread thread_;
};

// The kill reaches the evaluation, and nothing of it stays behind: the same
// image computes again once the watch is gone, and libvips's error buffer is
// empty.
TEST(CancelWatchTest, KillsTheEvaluationAndClearsWhatItSet) {
  ImageRef image = testing::Pattern(2000, 2000);
  ASSERT_TRUE(Replace(
      image, [](VipsImage* in, VipsImage** out) { return vips_gaussblur(in, out, 20, nullptr); }));
  Cancellation c;
  c.cancel();
  {
    CancelWatch watch(&c);
    watch.arm(image.get());
    EXPECT_FALSE(testing::ComputePixels(image.get()));
    EXPECT_EQ(unlessCancelled(&c, VipsError()).code(), make_error_code(ErrCancelled));
  }
  EXPECT_STREQ(vips_error_buffer(), "");
  EXPECT_TRUE(testing::ComputePixels(image.get()));

  // Without a cancellation, or while it is not raised, nothing changes.
  Cancellation quiet;
  CancelWatch none(nullptr), idle(&quiet);
  none.arm(image.get());
  idle.arm(image.get());
  EXPECT_TRUE(testing::ComputePixels(image.get()));
  EXPECT_TRUE(checkCancel(nullptr));
  EXPECT_TRUE(checkCancel(&quiet));
  EXPECT_TRUE(checkCancel(&c).error().Is(ErrCancelled));
}

// Work that takes minutes ends soon after its cancellation is raised. A
// libvips tile is not interrupted: an SVG filter renders each tile for several
// seconds, and the tile under way when the kill is seen runs to its end, hence
// the loose bound.
TEST(CancelWatchTest, LongWorkEndsSoonAfterTheCancellation) {
  const std::string blurredSvg =
      "<svg xmlns='http://www.w3.org/2000/svg' width='4200' height='4200'><filter id='f'>"
      "<feGaussianBlur stdDeviation='1000'/></filter>"
      "<rect width='4200' height='4200' fill='red' filter='url(#f)'/></svg>";
  const std::string big = testing::Encode(testing::Pattern(4000, 3000).get(), ".jpg");
  struct Case {
    const char* name;
    const std::string* bytes;
    Options o;
  };
  const Case kCases[] = {
      {"svg with a huge blur", &blurredSvg, {.Width = 300, .Type = PNG}},
      {"a huge blur", &big, {.Type = JPEG, .GaussianBlur = {.Sigma = 1000}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Cancellation cancel;
    Options o = c.o;
    o.Cancel = &cancel;
    const auto start = Clock::now();
    Expected<Result> result;
    {
      RaiseAfter raise(cancel, 300ms);
      result = imaging::Process(*c.bytes, o);
    }
    EXPECT_LT(Clock::now() - start, 60s);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().Is(ErrCancelled)) << result.error().message();
    EXPECT_STREQ(vips_error_buffer(), "");
  }
}

// An animation stops between frames; a raised cancellation stops a run
// before it starts.
TEST(CancelWatchTest, RaisedBeforehandNothingRuns) {
  Cancellation c;
  c.cancel();
  ImageRef strip = testing::Frames(8, 6, 5);
  VipsImage* before = strip.get();
  auto s = transformFrames(strip, {.Width = 4, .Cancel = &c});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrCancelled));
  EXPECT_EQ(strip.get(), before);

  const std::string gif = testing::Gif(20, 20, 5);
  for (const Options& o :
       {Options{.Width = 10, .Cancel = &c}, Options{.Width = 10, .Animated = true, .Cancel = &c}}) {
    auto source = NewSource(gif);
    ASSERT_TRUE(source);
    auto processed = source->Process(o);
    ASSERT_FALSE(processed);
    EXPECT_TRUE(processed.error().Is(ErrCancelled));
    auto transformed = source->Transform(o);
    ASSERT_FALSE(transformed);
    EXPECT_TRUE(transformed.error().Is(ErrCancelled));
  }
}

}  // namespace
}  // namespace tessarind::imaging
