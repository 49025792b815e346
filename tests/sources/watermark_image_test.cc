#include "sources/watermark_image.h"

#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/test_origin.h"

namespace tessarind::sources {
namespace {

using operations::ErrURLSourceDisabled;
using testing::TestOrigin;

namespace fs = std::filesystem;

// A URL goes to the remote fetch; anything else is a path below the mount,
// used as it came.
TEST(WatermarkImageTest, FetchesFromTheMountOrARemoteURL) {
  const fs::path base =
      fs::temp_directory_path() / ("tessarind-watermark-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "mount" / "photos");
  std::ofstream(base / "outside.jpg") << "OUTSIDE";
  std::ofstream(base / "mount" / "photos" / "b.jpg") << "B";
  std::ofstream(base / "mount" / "a%2Bb.jpg") << "LITERAL";
  fs::create_symlink("../outside.jpg", base / "mount" / "link-out");
  TestOrigin origin(
      [](const std::string&, int fd) { TestOrigin::Answer(fd, "200 OK", "", "REMOTE"); });

  SourceConfig config;
  config.MountPath = (base / "mount").string();
  config.EnableURLSource = true;
  const ImageSources sources(config);
  const struct {
    std::string image;
    const char* result;
  } kCases[] = {
      {"photos/b.jpg", "B"},
      {"a%2Bb.jpg", "LITERAL"},  // no second decoding
      {"missing.jpg", "Invalid file path"},
      {"../outside.jpg", "Invalid file path"},
      {"link-out", "Invalid file path"},
      {std::string("a.jpg\0x", 7), "Invalid file path"},
      {"ftp://host/a.jpg", "Invalid file path"},  // a path, not found below the mount
      {origin.url("/w.png"), "REMOTE"},
  };
  for (const auto& k : kCases) {
    const auto got = FetchWatermarkImage(sources, k.image);
    EXPECT_EQ(got ? *got : got.error().message(), k.result) << k.image;
  }
  fs::remove_all(base);

  // Without -mount, or without sources at all: no path; without
  // -enable-url-source: no URL.
  const ImageSources noMount{SourceConfig{}};
  const ImageSources none;
  for (const ImageSources* set : {&noMount, &none}) {
    EXPECT_EQ(FetchWatermarkImage(*set, "photos/b.jpg").error().message(),
              "The image param needs an http(s) URL or, with -mount, a file path");
  }
  const std::size_t asked = origin.heads().size();
  for (const ImageSources* set : {&noMount, &none}) {
    const auto disabled = FetchWatermarkImage(*set, origin.url("/w.png"));
    ASSERT_FALSE(disabled);
    EXPECT_EQ(*disabled.error().error(), ErrURLSourceDisabled());
  }
  EXPECT_EQ(origin.heads().size(), asked);  // refused before any request went out
}

}  // namespace
}  // namespace tessarind::sources
