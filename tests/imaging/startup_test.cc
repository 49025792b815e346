// Start-up needs a process in which libvips has not started: every case runs
// its body in a child process of its own (a death test in the "threadsafe"
// style re-executes this program), and reports through its exit status.
// The expected standard error of every child is empty.

#include <gtest/gtest.h>
#include <vips/vips.h>

// After vips/vips.h, which it needs.
#include <vips/vector.h>

#include <barrier>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "imaging/load.h"
#include "imaging/process.h"
#include "imaging/vips.h"
#include "imaging/vips_owners.h"
#include "support/fixtures.h"

namespace tessarind::imaging {
namespace {

using enum ImageType;

// Ends the child: status 0 when `ok`, else 1 with `what` on standard error.
[[noreturn]] void Finish(bool ok, const char* what) {
  if (!ok) std::fputs(what, stderr);
  std::_Exit(ok ? 0 : 1);
}

std::string Png() {
  VipsImage* black = nullptr;
  vips_black(&black, 8, 8, nullptr);
  const ImageRef image = ImageRef::Adopt(black);
  void* buf = nullptr;
  size_t len = 0;
  vips_image_write_to_buffer(image.get(), ".png", &buf, &len, nullptr);
  const GPtr<void> saved(buf);
  return std::string(static_cast<const char*>(saved.get()), len);
}

bool CacheIs(int max, size_t max_mem) {
  return vips_cache_get_max() == max && vips_cache_get_max_mem() == max_mem &&
         vips_cache_get_max_files() == 0;
}

TEST(StartupTest, FirstOpenStartsWithOneThreadAndNoCache) {
  EXPECT_EXIT(
      {
        // No Configure and no Startup: opening an image starts libvips.
        VIPS_INIT("probe");  // only to make the fixture; the engine still starts once
        const std::string png = Png();
        auto opened = imaging::open(png);
        Finish(opened && vips_concurrency_get() == 1 && CacheIs(0, 0), "defaults not applied");
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST(StartupTest, ConfigureBeforeStartIsApplied) {
  EXPECT_EXIT(
      {
        Configure(3, 7, 5 << 20);
        Startup();
        Finish(vips_concurrency_get() == 3 && CacheIs(7, 5 << 20) && !vips_vector_isenabled(),
               "settings not applied");
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST(StartupTest, OutOfRangeSettingsAreBounded) {
  EXPECT_EXIT(
      {
        Configure(-4, -1, -100);
        Startup();
        Finish(vips_concurrency_get() == 1 && CacheIs(0, 0), "settings not bounded");
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST(StartupTest, ConfigureAfterStartChangesNothing) {
  EXPECT_EXIT(
      {
        Startup();
        Configure(6, 50, 1 << 20);
        Startup();
        SetConcurrency(1);
        Finish(vips_concurrency_get() == 1 && CacheIs(0, 0), "late settings applied");
      },
      ::testing::ExitedWithCode(0), "^$");
}

// Every racing first call returns only once libvips is fully set up: the
// settings are in place and the loader list already refuses blocked formats.
TEST(StartupTest, ConcurrentFirstCallsStartOnce) {
  EXPECT_EXIT(
      {
        Configure(2, 9, 3 << 20);
        constexpr int kThreads = 16;
        std::barrier start(kThreads);
        std::atomic<int> bad{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
          threads.emplace_back([&, i] {
            start.arrive_and_wait();
            if (i % 2) {
              Startup();
            } else {
              (void)imaging::open("1,2,3\n4,5,6\n");  // a CSV: its loader is blocked
            }
            if (vips_concurrency_get() != 2 || !CacheIs(9, 3 << 20) || vips_vector_isenabled())
              ++bad;
            if (DetermineType("1,2\n3,4\n") != UnknownType) ++bad;
          });
        }
        for (auto& t : threads) t.join();
        Finish(bad == 0, "a racing call saw libvips half started");
      },
      ::testing::ExitedWithCode(0), "^$");
}

TEST(StartupTest, MessagesBeforeAndAfterStartAreDiscarded) {
  EXPECT_EXIT(
      {
        Startup();
        g_warning("discarded");
        g_log_structured("GLib", G_LOG_LEVEL_WARNING, "MESSAGE", "discarded too");
        Finish(true, "");
      },
      ::testing::ExitedWithCode(0), "^$");
}

// Decodes stay in memory, whatever the environment said: with the threshold
// at 0 (spill everything) and TMPDIR naming a directory that does not exist,
// an animation near the limit (72 MB decoded) is processed, and nothing appears
// in the empty directory around it. libvips's memory stays within a few times
// the decoded animation.
TEST(StartupTest, DecodesNeverSpillToDisk) {
  EXPECT_EXIT(
      {
        char dir[] = "/tmp/tessarind-spill-XXXXXX";
        if (!mkdtemp(dir)) Finish(false, "no directory");
        setenv("TMPDIR", (std::string(dir) + "/absent").c_str(), 1);
        setenv("VIPS_DISC_THRESHOLD", "0", 1);
        Startup();
        auto result =
            Process(testing::Gif(1000, 1000, 18),
                    {.Width = 300, .Animated = true, .Type = ImageType::WEBP, .MaxPixels = 18e6});
        const bool empty = std::filesystem::is_empty(dir);
        std::filesystem::remove_all(dir);
        const MemStats mem = ReadMemStats();
        Finish(result && empty && mem.MemHigh < 3 * 72'000'000,
               "spilled, failed or used too much memory");
      },
      ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
}  // namespace tessarind::imaging

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
