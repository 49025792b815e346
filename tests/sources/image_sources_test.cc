/*
 * Checks how ImageSources, built from one SourceConfig, hands each request to its body, file or
 * remote source, and that a default-constructed set holds and matches nothing. Each row of the
 * case table goes through match() with only the method and query changed.
 */
#include "sources/image_sources.h"

#include <gtest/gtest.h>

#include <string>

#include "support/request.h"

namespace tessarind::sources {
namespace {

using operations::ErrURLSourceDisabled;
using testing::MakeRequest;

// Which source serves what, with every source configured off: a source that
// is off still matches, and refuses the request itself.
TEST(ImageSourcesTest, MatchesInOrder) {
  SourceConfig config;
  config.MaxAllowedSize = 42;
  config.MountPath = "/srv/images";
  const ImageSources sources(config);
  ASSERT_NE(sources.body(), nullptr);
  ASSERT_NE(sources.files(), nullptr);
  ASSERT_NE(sources.remote(), nullptr);
  // Each source has its own copy of the configuration.
  EXPECT_EQ(sources.body()->Config.MaxAllowedSize, 42);
  EXPECT_EQ(sources.files()->Config.MountPath, "/srv/images");
  EXPECT_EQ(sources.remote()->Config.MaxAllowedSize, 42);

  const ImageSource* body = sources.body();
  const ImageSource* files = sources.files();
  const ImageSource* remote = sources.remote();
  // The rows show the order: POST and PUT go to the body source whatever the query. GET and HEAD
  // with a non-empty file go to files, even beside a url. A non-empty url with an absent or empty
  // file goes to remote. An empty url, no parameters or another method match nothing.
  const struct {
    const char* method;
    const char* target;
    const ImageSource* want;
  } kCases[] = {
      {"POST", "/resize?url=http://a/b.jpg&file=a.jpg", body},
      {"PUT", "/resize", body},
      {"GET", "/resize?file=a.jpg", files},
      {"HEAD", "/resize?file=a.jpg", files},
      {"GET", "/resize?url=http://a/b.jpg&file=a.jpg", files},
      {"GET", "/resize?url=http://a/b.jpg", remote},
      {"GET", "/resize?file=&url=http://a/b.jpg", remote},
      {"GET", "/resize?url=", nullptr},
      {"GET", "/resize", nullptr},
      {"DELETE", "/resize?file=a.jpg", nullptr},
  };
  for (const auto& c : kCases) {
    operations::Request r = MakeRequest(c.target);
    r.method = c.method;
    EXPECT_EQ(sources.match(r), c.want) << c.method << " " << c.target;
  }

  // Matching does not check whether URL fetching is enabled, so the remote source is returned and
  // its GetImage is what refuses with ErrURLSourceDisabled.
  operations::Request r = MakeRequest("/resize?url=http://a/b.jpg");
  const auto refused = sources.match(r)->GetImage(r);
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().error(), nullptr);
  EXPECT_EQ(*refused.error().error(), ErrURLSourceDisabled());
}

TEST(ImageSourcesTest, EmptySetServesNothing) {
  const ImageSources none;
  EXPECT_EQ(none.body(), nullptr);
  EXPECT_EQ(none.files(), nullptr);
  EXPECT_EQ(none.remote(), nullptr);
  operations::Request post = MakeRequest("/resize");
  post.method = "POST";
  EXPECT_EQ(none.match(post), nullptr);
  EXPECT_EQ(none.match(MakeRequest("/resize?file=a.jpg")), nullptr);
}

}  // namespace
}  // namespace tessarind::sources
