#include "operations/request.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarind::operations {
namespace {

std::vector<std::pair<std::string, std::string>> fields(const Headers& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : h.All()) out.emplace_back(name, value);
  return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Set, Add and Del as a response's headers meet them: the order kept, the
// first field of a name taking Set's value under its own spelling.
TEST(HeadersTest, ChangesKeepTheOrderOfTheOtherFields) {
  Headers h;
  h.Add("Content-Type", "text/plain");
  h.Add("Vary", "Accept");
  h.Add("X-A", "1");
  h.Add("vary", "Origin");
  h.Set("VARY", "Accept, Origin");
  EXPECT_EQ(fields(h),
            (Pairs{{"Content-Type", "text/plain"}, {"Vary", "Accept, Origin"}, {"X-A", "1"}}));
  h.Set("ETag", "\"e\"");  // a new name goes last
  h.Set("Content-Type", "");
  h.Del("x-a");
  h.Del("missing");
  EXPECT_EQ(fields(h),
            (Pairs{{"Content-Type", ""}, {"Vary", "Accept, Origin"}, {"ETag", "\"e\""}}));
  EXPECT_TRUE(h.Has("content-type"));
  EXPECT_EQ(h.Get("etag"), "\"e\"");
  EXPECT_EQ(h.All().size(), 3u);
}

// A value may be a view into the same fields, which move as they grow.
TEST(HeadersTest, ValuesTakenFromTheFieldsThemselves) {
  Headers h;
  h.Add("A", std::string(100, 'a'));
  for (int i = 0; i < 20; ++i) h.Add("B" + std::to_string(i), h.Get("A"));
  EXPECT_EQ(h.Get("B19"), std::string(100, 'a'));
  h.Set("A", h.Get("B3").substr(50));
  EXPECT_EQ(h.Get("A"), std::string(50, 'a'));
  h.Set("B0", h.Get("B0"));
  EXPECT_EQ(h.Get("B0"), std::string(100, 'a'));
  EXPECT_EQ(h.All().front().first, "A");
}

// Once compacted, fields cost at most what they count (name, value and 32
// bytes each): many tiny fields, many middling ones, a few large ones.
TEST(HeadersTest, CompactedFieldsTakeNoMoreThanTheirCountedSize) {
  const struct {
    const char* what;
    std::size_t count;
    std::string name;
    std::string value;
  } kCases[] = {
      {"empty fields", 262000, "a", ""},
      {"middling fields", 20000, "x-forwarded-for", "203.0.113.7, 198.51.100.2"},
      {"large values", 3, "cookie", std::string(300000, 'c')},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Headers h;
    for (std::size_t i = 0; i < c.count; ++i) h.Add(c.name, c.value);
    h.Compact();
    const std::size_t counted = c.count * (c.name.size() + c.value.size() + 32);
    EXPECT_LE(h.Memory(), counted);
    EXPECT_EQ(h.Values(c.name).size(), c.count);
    EXPECT_EQ(h.Get(c.name), c.value);
  }
}

}  // namespace
}  // namespace tessarind::operations
