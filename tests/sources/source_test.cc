/*
 * Tests readAll, which reads a body whole under a byte limit, and the setters that record a
 * source's modification time and Cache-Control on the request.
 */
#include "sources/source.h"

#include <gtest/gtest.h>

#include <string>

#include "support/body_reader.h"

namespace tessarind::sources {
namespace {

using operations::ErrImageSizeExceeded;
using testing::ChunkedBody;

TEST(ReadAllTest, Limits) {
  struct Case {
    const char* name;
    std::size_t size;
    std::int64_t hint, limit;
    std::int64_t want;  // bytes read, or -1 for the size error
    const char* message;
  };
  // A declared length above the limit fails before reading and names both sizes. Without one, the
  // limit is hit by the first byte past it, and a declared length that the body exceeds still
  // fails. A limit of 0 means no limit, even beside an INT64_MAX length.
  const Case kCases[] = {
      {"declared above the limit: nothing read", 0, 101, 100, -1,
       "image size exceeds the maximum of 100 bytes: 101 bytes"},
      {"undeclared, one byte too many", 101, -1, 100, -1,
       "image size exceeds the maximum of 100 bytes"},
      {"exactly the limit", 100, -1, 100, 100, ""},
      {"declared small, sent large", 200, 50, 100, -1,
       "image size exceeds the maximum of 100 bytes"},
      {"no limit", 100000, -1, 0, 100000, ""},
      {"empty", 0, -1, 100, 0, ""},
      {"huge declared length without a limit", 10, INT64_MAX, 0, 10, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = readAll(ChunkedBody(std::string(c.size, 'x'), 7).reader, c.hint, c.limit);
    if (c.want < 0) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(ErrImageSizeExceeded));
      EXPECT_EQ(got.error().message(), c.message);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(static_cast<std::int64_t>(got->size()), c.want);
    }
  }
  // A failure of the body reader comes back with its own message.
  auto broken = readAll(ChunkedBody(std::string(1000, 'x'), 7, 50).reader, -1, 0);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "connection reset by peer");
}

TEST(SourceInfoTest, Setters) {
  Request r;
  setSourceModified(&r, std::chrono::system_clock::now());  // no record: nothing happens
  // A null request is accepted too, without effect.
  setSourceCacheControl(nullptr, "max-age=1");
  SourceInfo storage;
  SourceInfo* info = withSourceInfo(r, storage);
  ASSERT_EQ(r.source, info);
  // The zero time and an empty string are stored as given.
  setSourceModified(&r, {});
  setSourceCacheControl(&r, "");
  EXPECT_EQ(info->modified, std::chrono::system_clock::time_point{});
  EXPECT_TRUE(info->cacheControl.empty());
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  setSourceModified(&r, t);
  setSourceCacheControl(&r, "public, max-age=60");
  EXPECT_EQ(info->modified, t);
  EXPECT_EQ(info->cacheControl, "public, max-age=60");
}

}  // namespace
}  // namespace tessarind::sources
