// What tells two image jobs apart for the crash quarantine: what decides
// their work once decoded, not how the query is written.

#include "service/workers/job_digest.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "operations/operations.h"

namespace tessarind::service {
namespace {

using worker::ImageJob;

ImageJob Job(std::string query = "width=50&type=jxl", std::string accept = "image/webp") {
  ImageJob job;
  job.operation = "resize";
  job.query = std::move(query);
  job.accept = std::move(accept);
  return job;
}

TEST(JobDigestTest, TellsApartWhatDecidesTheWork) {
  const std::string bytes = "image bytes";
  const JobDigest base = digestOf(Job(), bytes);
  ImageJob other = Job();
  other.id = 99;
  other.concurrency = 4;
  EXPECT_EQ(digestOf(other, bytes), base) << "its id and threads do not count";
  EXPECT_EQ(digestOf(Job("width=50&type=jxl", "image/avif"), bytes), base)
      << "Accept without an auto type";

  std::vector<JobDigest> distinct = {base};
  other = Job();
  other.operation = "fit";
  distinct.push_back(digestOf(other, bytes));
  distinct.push_back(digestOf(Job("width=51&type=jxl"), bytes));
  distinct.push_back(digestOf(Job(), "image bytes!"));
  // Where one field ends and the next begins counts too.
  distinct.push_back(digestOf(Job("width=50&type=jx"), "limage bytes"));
  distinct.push_back(digestOf(Job("width=50&type=auto"), bytes));
  distinct.push_back(digestOf(Job("width=50&type=auto", "image/avif"), bytes));
  other = Job();
  other.overlays.route = std::string("overlay");
  distinct.push_back(digestOf(other, bytes));
  other.overlays.route = operations::Fail(operations::Failure::Plain("overlay"));
  distinct.push_back(digestOf(other, bytes));
  other = Job();
  other.overlays.steps = {std::nullopt, std::string("overlay")};
  distinct.push_back(digestOf(other, bytes));
  other.overlays.steps = {std::string("overlay"), std::nullopt};
  distinct.push_back(digestOf(other, bytes));
  for (std::size_t i = 0; i < distinct.size(); ++i)
    for (std::size_t j = i + 1; j < distinct.size(); ++j)
      EXPECT_NE(distinct[i], distinct[j]) << i << " " << j;
}

// Queries written differently that decode to the same work are one job;
// Accept counts exactly when a type, the request's or a step's, is "auto".
TEST(JobDigestTest, QueriesAreReadAsTheyDecode) {
  const std::string bytes = "image bytes";
  const auto pipeline = [](std::string_view type, std::string_view extra = "") {
    return "operations=" + std::string(R"([{"operation":"resize","params":{"width":50,"type":")") +
           std::string(type) + "\"" + std::string(extra) + "}}]";
  };
  static const struct {
    const char* a;
    const char* b;
    const char* acceptA;
    const char* acceptB;
    bool same;
  } kCases[] = {
      {"width=50&type=auto", "width=50&type=%61uto", "image/jxl", "image/jxl", true},
      {"width=50&type=auto", "type=auto&width=050", "image/jxl", "image/jxl", true},
      {"width=50&type=jxl", "width=50&type=jxl&unknown=1&url=x&sign=y", "", "", true},
      {"width=50&type=%61uto", "width=50&type=auto", "image/jxl", "image/webp", false},
      {"width=50&type=jxl", "width=50&type=jxl", "image/jxl", "image/webp", true},
      {"width=50", "width=50", "image/jxl", "image/webp", true},
      {"width=50&type=auto", "width=51&type=auto", "image/jxl", "image/jxl", false},
      {"width=50&type=AUTO", "width=50&type=AUTO", "image/jxl", "image/webp", true},  // refused
      {"width=50&type=jx", "width=50&type=jxx", "", "", true},  // refused alike
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(digestOf(Job(c.a, c.acceptA), bytes) == digestOf(Job(c.b, c.acceptB), bytes), c.same)
        << c.a << " (" << c.acceptA << ") against " << c.b << " (" << c.acceptB << ")";
  }
  // A pipeline step's type: JSON escapes decode, unknown step parameters
  // are left out, and Accept counts only for "auto".
  const auto step = [&](std::string_view type, std::string_view accept,
                        std::string_view extra = "") {
    ImageJob job = Job(pipeline(type, extra), std::string(accept));
    job.operation = "pipeline";
    return digestOf(job, bytes);
  };
  EXPECT_EQ(step("\\u0061uto", "image/jxl"), step("auto", "image/jxl"));
  EXPECT_EQ(step("auto", "image/jxl", R"(,"unknown":1)"), step("auto", "image/jxl"));
  EXPECT_NE(step("\\u0061uto", "image/jxl"), step("auto", "image/webp"));
  EXPECT_EQ(step("webp", "image/jxl"), step("webp", "image/avif"));
  EXPECT_NE(step("webp", "image/jxl"), step("png", "image/jxl"));
}

}  // namespace
}  // namespace tessarind::service
