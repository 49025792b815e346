// Many threads decoding, resizing and encoding at once for a few seconds: the
// guard against libvips's thread-unsafe paths (its SIMD code is switched off
// at start-up because it crashed the process under this load).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "imaging/source.h"
#include "imaging/vips.h"
#include "imaging/vips_owners.h"
#include "support/fixtures.h"

namespace tessarind::imaging {
namespace {

TEST(StressTest, ThreadsDecodeResizeAndEncodeAtOnce) {
  const std::vector<std::pair<std::string, const char*>> inputs = {
      {testing::Encode(testing::Pattern(640, 360, 3).get(), ".jpg[Q=85]"), ".jpg[Q=80]"},
      {testing::Encode(testing::Pattern(320, 240, 4).get(), ".png"), ".webp"},
      {testing::Encode(testing::Pattern(400, 300, 3).get(), ".webp"), ".png"},
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  std::atomic<int> done{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = t; std::chrono::steady_clock::now() < deadline; ++i) {
        const auto& [bytes, suffix] = inputs[i % inputs.size()];
        // As the service does under load: the worker count changes while images run.
        SetConcurrency(1 + i % 3);
        auto source = NewSource(bytes);
        if (!source) {
          ++failures;
          continue;
        }
        auto image = source->image();
        VipsImage* resized = nullptr;
        if (!image || vips_resize(image->get(), &resized, 0.37, nullptr) != 0) {
          DiscardVipsError();
          ++failures;
          continue;
        }
        ImageRef out = ImageRef::Adopt(resized);
        void* buf = nullptr;
        size_t len = 0;
        const int status = vips_image_write_to_buffer(out.get(), suffix, &buf, &len, nullptr);
        const GPtr<void> saved(buf);
        if (status != 0 || len == 0) {
          DiscardVipsError();
          ++failures;
        }
        ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(done, 8);
}

}  // namespace
}  // namespace tessarind::imaging
