// A real Prometheus server (Debian's prometheus package) scrapes the service
// once a second with native histograms on, and its query API sees the
// requests sent through the native histogram of request durations.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "metrics_checks.h"
#include "support/child_process.h"
#include "support/http_client.h"

namespace tessarind::service {
namespace {

using metricstest::HaveCommand;
using metricstest::TempDir;

// Percent-encodes every byte except ASCII letters, digits, '-', '_' and '.', so a space becomes
// "%20" rather than '+'. For '(' (0x28), c >> 4 picks '2' and c & 15 picks '8', giving "%28". The
// unsigned char keeps std::isalnum's argument non-negative.
std::string urlEncode(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The value of a one-series instant query, or "" when it has none yet.
std::string Query(int port, const std::string& promql) {
  auto conn = testhttp::Conn::Tcp(static_cast<unsigned short>(port));
  // Any failure maps to "": a failed send, a non-200 status, unparsable JSON, or a result with
  // zero or several series. The caller's loop then simply asks again.
  if (!conn.Send(testhttp::get("/api/v1/query?query=" + urlEncode(promql)))) return "";
  const auto res = conn.Read();
  if (res.status != 200) return "";
  // With exceptions off, bad JSON yields a discarded value instead of throwing.
  const auto json = nlohmann::json::parse(res.body, nullptr, false);
  if (json.is_discarded() || json["data"]["result"].size() != 1) return "";
  // Prometheus gives an instant sample as [timestamp, "value"], so element 1 is the number as a
  // string, such as "7".
  return json["data"]["result"][0]["value"][1].get<std::string>();
}

TEST(PrometheusScrapeTest, NativeHistogramCountsTheRequestsSent) {
  if (!HaveCommand("prometheus")) GTEST_SKIP() << "prometheus is not installed";
  TempDir dir;
  const int service = testing::FreePort();
  const int server = testing::FreePort();
  dir.file("prometheus.yml",
           "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
           "scrape_configs:\n  - job_name: tessarind\n    static_configs:\n"
           "      - targets: ['127.0.0.1:" +
               std::to_string(service) + "']\n");
  testing::ChildProcess tessarind({TESSARIND_PROGRAM, "-enable-metrics", "-a", "127.0.0.1", "-p",
                                   std::to_string(service), "-cpus", "2"});
  testing::ChildProcess prometheus({"prometheus", "--config.file=" + dir.path() + "/prometheus.yml",
                                    "--storage.tsdb.path=" + dir.path() + "/data",
                                    "--web.listen-address=127.0.0.1:" + std::to_string(server),
                                    "--enable-feature=native-histograms"},
                                   dir.path());
  // The requests may go out before Prometheus scrapes at all. That is harmless because
  // histogram_count reads the cumulative count, so any later scrape holds all seven.
  ASSERT_TRUE(testing::WaitForPort(service));
  constexpr int kRequests = 7;
  for (int i = 0; i < kRequests; ++i) {
    auto conn = testhttp::Conn::Tcp(static_cast<unsigned short>(service));
    ASSERT_TRUE(conn.Send(testhttp::get("/health")));
    ASSERT_EQ(conn.Read().status, 200);
  }
  ASSERT_TRUE(testing::WaitForPort(server));

  const std::string selector =
      "tessarind_http_request_duration_seconds{route=\"/health\",method=\"GET\"}";
  std::string count;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  // Polls every 250 ms for up to 90 s until the count reads "7". The last answer stays in `count`,
  // so a failing EXPECT_EQ shows what Prometheus saw.
  while ((count = Query(server, "histogram_count(" + selector + ")")) !=
             std::to_string(kRequests) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_EQ(count, std::to_string(kRequests));
  // The median only has to fall in a loose 0 to 10 second range, which shows the buckets hold real
  // durations.
  const std::string median = Query(server, "histogram_quantile(0.5, " + selector + ")");
  ASSERT_FALSE(median.empty());
  EXPECT_GT(std::stod(median), 0);
  EXPECT_LT(std::stod(median), 10);
}

}  // namespace
}  // namespace tessarind::service
