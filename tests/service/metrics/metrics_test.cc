/*
 * Tests the service's metrics as the running server exposes them. metricMethod limits the method
 * label. The Service fixture builds the root handler the server uses with metrics enabled, so
 * requests pass through the observer and are counted by route, method and code. Image statistics
 * are fed straight to Metrics::observe, and the build, libvips, runtime and process collectors are
 * checked in a real scrape. ProcessCollector is also run against files laid out like /proc in a
 * temporary directory.
 */
#include "service/metrics/metrics.h"
#include "service/application/observer.h"
#include "service/owned_image_routes.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "metrics_checks.h"
#include "service/application/controllers.h"
#include "service/application/routes.h"
#include "service/metrics/metrics_collectors.h"
#include "service/metrics/metrics_text.h"
#include "support/request.h"

namespace tessarind::service {
namespace {

using metricstest::CheckScrape;
using metricstest::TempDir;

TEST(MetricsTest, MetricMethod) {
  static constexpr struct {
    std::string_view method, want;
  } kCases[] = {
      {"GET", "GET"},         {"HEAD", "HEAD"}, {"POST", "POST"},
      {"OPTIONS", "OPTIONS"}, {"PUT", "other"}, {"DELETE", "other"},
      {"get", "other"},       {"", "other"},    {"GETX", "other"},
  };
  // Only the exact uppercase GET, HEAD, POST and OPTIONS are kept; any other method, lowercase
  // included, becomes "other", so unknown methods create no new series.
  for (const auto& c : kCases) EXPECT_EQ(metricMethod(c.method), c.want) << c.method;
}

// The value of every series of a text scrape by its name and labels.
std::map<std::string, std::string> Series(const std::string& text) {
  // Maps everything before the last blank (name and labels) to the value text. Comparisons are
  // therefore textual, so "1" is expected rather than 1.0.
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// The service's root handler as the server builds it with -enable-metrics,
// under a path prefix and with CORS on.
struct Service {
  Service() {
    o.EnableMetrics = true;
    o.CORS = true;
    o.PathPrefix = "/api";
    ServiceHandlers handlers;
    // The routes are given under the /api prefix, and the metrics handler comes from the same
    // Metrics object that observes requests.
    handlers.health = healthController(2);
    handlers.metrics = metrics->Handler();
    handlers.image = ownedImageRoutes(o);
    // observe wraps the whole mux, so unmatched paths and scrapes are counted too. Log output goes
    // into the stream log rather than the test's output.
    root = observe(metrics.get(), NewServerMux(o, std::move(handlers)),
                   NewLogger(log, "text", "error"));
  }
  // Returns recordedStatus and keeps the body in last, so Scrape and the tests can read it.
  int Serve(std::string method, std::string target,
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request r = testing::MakeRequest(std::move(target));
    r.method = std::move(method);
    for (auto& [name, value] : headers) r.headers.Set(name, value);
    ResponseWriter w;
    root(r, w);
    last = w.body();
    return w.recordedStatus();
  }
  // Every scrape must answer 200 and pass the structure and promtool checks before it is parsed.
  std::map<std::string, std::string> Scrape() {
    EXPECT_EQ(Serve("GET", "/api/metrics"), 200);
    CheckScrape(last);
    return Series(last);
  }

  ServerOptions o;
  // The root handler holds the raw pointer from metrics.get(). Declaring metrics before root means
  // it is destroyed after root.
  std::unique_ptr<Metrics> metrics = NewMetrics();
  std::ostringstream log;
  Handler root;
  std::string last;
};

TEST(MetricsTest, RequestsByRouteMethodAndCode) {
  Service s;
  // The status of a PUT isn't asserted; the expected series uses whatever code came back.
  const int put = s.Serve("PUT", "/api/resize");
  // DELETE is not allowed on health, giving 405 with method "other".
  EXPECT_EQ(s.Serve("DELETE", "/api/health"), 405);
  // A CORS preflight is answered with 204 and counted under OPTIONS on the resize route.
  EXPECT_EQ(s.Serve("OPTIONS", "/api/resize",
                    {{"Origin", "https://example.org"}, {"Access-Control-Request-Method", "POST"}}),
            204);
  // A path that matches no route is counted under route "none".
  EXPECT_EQ(s.Serve("GET", "/api/unknown"), 404);
  EXPECT_EQ(s.Serve("GET", "/api/health"), 200);
  EXPECT_EQ(s.Serve("GET", "/api/health"), 200);

  // The scrape request is in flight while the metrics are written, so in_flight reads 1 and the
  // scrape doesn't count itself.
  auto first = s.Scrape();
  const std::map<std::string, std::string> want = {
      {"tessarind_http_requests_total{code=\"" + std::to_string(put) +
           "\",method=\"other\",route=\"/api/resize\"}",
       "1"},
      {"tessarind_http_requests_total{code=\"405\",method=\"other\",route=\"/api/health\"}", "1"},
      {"tessarind_http_requests_total{code=\"204\",method=\"OPTIONS\",route=\"/api/resize\"}", "1"},
      {"tessarind_http_requests_total{code=\"404\",method=\"GET\",route=\"none\"}", "1"},
      {"tessarind_http_requests_total{code=\"200\",method=\"GET\",route=\"/api/health\"}", "2"},
      {"tessarind_http_request_duration_seconds_count{method=\"GET\",route=\"/api/health\"}", "2"},
      {"tessarind_http_request_duration_seconds_count{method=\"GET\",route=\"none\"}", "1"},
      {"tessarind_http_request_duration_seconds_bucket{method=\"GET\",route=\"/api/"
       "health\",le=\"60\"}",
       "2"},
      // The scrape is being served while it is taken, and not yet counted.
      {"tessarind_http_requests_in_flight", "1"},
  };
  for (const auto& [series, value] : want) EXPECT_EQ(first[series], value) << series;
  // Neither the scrape in progress nor any image appears in this first scrape.
  for (const auto& [series, value] : first) {
    EXPECT_EQ(series.find("route=\"/api/metrics\""), std::string::npos) << series;
    EXPECT_EQ(series.find("tessarind_images_total"), std::string::npos) << series;
  }

  // The next scrape counts the first one.
  auto second = s.Scrape();
  // The second scrape counts the first as one GET on /api/metrics.
  EXPECT_EQ(
      (second["tessarind_http_requests_total{code=\"200\",method=\"GET\",route=\"/api/metrics\"}"]),
      "1");
  EXPECT_EQ(second["tessarind_http_requests_in_flight"], "1");
}

TEST(MetricsTest, ImagesBySourceAndOutcome) {
  Service s;
  // Calls observe directly with status 200 and 30 ms, bypassing the mux. MakeRequest's request
  // counts as GET on /api/resize.
  const auto observe = [&](std::string input, std::string output, std::int64_t bytes,
                           double pixels) {
    ImageStats stats;
    stats.Input = std::move(input);
    stats.Output = std::move(output);
    stats.Bytes = bytes;
    stats.Pixels = pixels;
    s.metrics->observe(testing::MakeRequest("/api/resize", "/api/resize"), 200,
                       std::chrono::milliseconds(30), stats);
  };
  // An input without an output is counted as output "none".
  observe("jpeg", "", 5000, 1920.0 * 1080.0);  // opened, then failed
  observe("gif", "webp", 20000, 100.0 * 100.0);
  observe("png", "json", 60000, 3000.0 * 2000.0);
  observe("", "", 0, 0);  // failed before opening: no image

  auto series = s.Scrape();
  // Worked: 1920*1080 = 2073600 pixels = 2.0736 megapixels, between the bounds 2 and 4. The gif's
  // 10000 pixels are 0.01 megapixels, within 0.1. The png's 6000000 pixels are 6 megapixels. 30 ms
  // is 0.03 s, above 0.025 and within 0.05.
  const std::map<std::string, std::string> want = {
      {"tessarind_images_total{input=\"jpeg\",output=\"none\",route=\"/api/resize\"}", "1"},
      {"tessarind_images_total{input=\"gif\",output=\"webp\",route=\"/api/resize\"}", "1"},
      {"tessarind_images_total{input=\"png\",output=\"json\",route=\"/api/resize\"}", "1"},
      {"tessarind_image_input_megapixels_sum{input=\"jpeg\"}", "2.0736"},  // not rounded
      {"tessarind_image_input_megapixels_bucket{input=\"jpeg\",le=\"2\"}", "0"},
      {"tessarind_image_input_megapixels_bucket{input=\"jpeg\",le=\"4\"}", "1"},
      {"tessarind_image_input_megapixels_bucket{input=\"gif\",le=\"0.1\"}", "1"},
      {"tessarind_image_input_megapixels_sum{input=\"png\"}", "6"},
      {"tessarind_image_input_bytes_sum{input=\"jpeg\"}", "5000"},
      {"tessarind_image_input_bytes_bucket{input=\"gif\",le=\"10000\"}", "0"},
      {"tessarind_image_input_bytes_bucket{input=\"gif\",le=\"50000\"}", "1"},
      {"tessarind_image_input_bytes_count{input=\"png\"}", "1"},
      {"tessarind_http_requests_total{code=\"200\",method=\"GET\",route=\"/api/resize\"}", "4"},
      {"tessarind_http_request_duration_seconds_bucket{method=\"GET\",route=\"/api/"
       "resize\",le=\"0.025\"}",
       "0"},
      {"tessarind_http_request_duration_seconds_bucket{method=\"GET\",route=\"/api/"
       "resize\",le=\"0.05\"}",
       "4"},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(series[name], value) << name;
  EXPECT_EQ(series.count("tessarind_image_input_bytes_count{input=\"\"}"), 0u);
}

TEST(MetricsTest, BuildInfoLibvipsAndCollectors) {
  Service s;
  auto series = s.Scrape();
  EXPECT_EQ((series["tessarind_build_info{libvips=\"8.18.7\",version=\"dev\"}"]), "1");
  // Each of these is looked up by bare name, so it must be a single series without labels.
  for (const char* name : {"tessarind_vips_memory_bytes", "tessarind_vips_memory_highwater_bytes",
                           "tessarind_vips_allocations", "tessarind_vips_open_files",
                           "process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_virtual_memory_max_bytes",
                           "process_open_fds", "process_max_fds", "process_start_time_seconds",
                           "tessarind_runtime_threads", "tessarind_runtime_heap_in_use_bytes"}) {
    EXPECT_EQ(series.count(name), 1u) << name;
  }
  EXPECT_GT(std::stod(series["tessarind_runtime_threads"]), 0);
  // Requires at least three open descriptors.
  EXPECT_GT(std::stod(series["process_open_fds"]), 2);
  const std::string info = "tessarind_runtime_info{compiler=\"";
  // lower_bound finds the first key not below the prefix. The next line confirms that it really
  // starts with the prefix, since the rest of the labels are unknown. cxx_standard 202002 is the
  // __cplusplus value for C++20.
  const auto it = series.lower_bound(info);
  ASSERT_NE(it, series.end());
  EXPECT_EQ(it->first.rfind(info, 0), 0u);
  EXPECT_NE(it->first.find("cxx_standard=\"202002\""), std::string::npos) << it->first;
}

// The process collector over a made-up /proc: a figure whose file is missing
// or unreadable gives no series, and never an error.
TEST(MetricsTest, ProcessCollectorTakesWhatIsThere) {
  // Clock ticks and page size are read from the system, so the expected seconds and bytes hold on
  // any machine.
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  // Fields 14 and 15 (user and system ticks), 22 (start ticks), 23 (virtual
  // bytes), 24 (resident pages); the command name holds blanks and ")".
  std::string stat = "4242 (odd) name) S";
  // Fields 4 to 30 follow the pid, name and state. The name contains ") ", so the fields only line
  // up if counting starts after the last ")". Worked: 3 + 1 ticks-seconds of CPU give 4, and 1 <<
  // 20 gives 1.048576e+06.
  for (int field = 4; field <= 30; ++field) {
    const long v = field == 14   ? 3 * ticks
                   : field == 15 ? ticks
                   : field == 22 ? 10 * ticks
                   : field == 23 ? 1 << 20
                   : field == 24 ? 5
                                 : field;
    stat += " " + std::to_string(v);
  }
  // Only the soft limit of open files, 1024, is expected. An unlimited address space is reported
  // as 1.8446744073709552e+19, the double nearest 2^64.
  const std::string limits =
      "Limit                     Soft Limit           Hard Limit           Units     \n"
      "Max open files            1024                 4096                 files     \n"
      "Max address space         unlimited            unlimited            bytes     \n";
  const struct {
    std::string_view name;
    bool stat, limits, boot;
    std::map<std::string, std::string> want;
  } kCases[] = {
      {"nothing readable", false, false, false, {}},
      {"limits only",
       false,
       true,
       false,
       {{"process_max_fds", "1024"},
        {"process_virtual_memory_max_bytes", "1.8446744073709552e+19"}}},
      {"stat without boot time",
       true,
       false,
       false,
       {{"process_cpu_seconds_total", "4"},
        {"process_virtual_memory_bytes", "1.048576e+06"},
        {"process_resident_memory_bytes", formatSampleValue(5.0 * static_cast<double>(page))}}},
      {"stat and boot time",
       true,
       false,
       true,
       {{"process_cpu_seconds_total", "4"},
        {"process_virtual_memory_bytes", "1.048576e+06"},
        {"process_resident_memory_bytes", formatSampleValue(5.0 * static_cast<double>(page))},
        {"process_start_time_seconds", "1.70000001e+09"}}},
  };
  // Each case gets a fresh directory. Only the files chosen by its flags are written, to show that
  // each figure depends only on its own file.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const std::string dir = root.path() + "/self";
    std::filesystem::create_directory(dir);
    if (c.stat) root.file("self/stat", stat);
    if (c.limits) root.file("self/limits", limits);
    // The boot time is read from a stat file in the parent of the given directory, as /proc/stat
    // sits beside /proc/self. Worked: start field 10*ticks gives 10 s after btime 1700000000, so
    // 1700000010 is written as 1.70000001e+09.
    if (c.boot) root.file("stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 9\n");
    std::vector<MetricFamily> families;
    // Collect succeeds even when nothing is readable. got is compared whole, so no family beyond
    // those expected may appear.
    ASSERT_TRUE(ProcessCollector(dir).Collect(families));
    std::map<std::string, std::string> got;
    for (const auto& f : families) {
      ASSERT_EQ(f.metrics.size(), 1u);
      got[f.name] = formatSampleValue(f.metrics[0].value);
    }
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace tessarind::service
