/*
 * Runs each controller's Handler against a request built from a path, then inspects the
 * ResponseWriter it filled. The tests cover prefix matching and JSON replies on the index route,
 * and the static upload form with its prefixed links. They also cover the key order and number
 * formatting of the health report, and the rounding helpers behind the health figures.
 */
#include "service/application/controllers.h"

#include <gtest/gtest.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "operations/error.h"
#include "service/application/health.h"
#include "service/application/placeholder.h"
#include "support/request.h"

namespace tessarind::service {
namespace {

// The handler is called directly and the writer is returned by value, so status, headers and body
// are final when the test reads them.
ResponseWriter Serve(const Handler& h, std::string path) {
  Request r = testing::MakeRequest(std::move(path));
  ResponseWriter w;
  h(r, w);
  return w;
}

// Each search restarts one character after the last match, so overlapping matches count: "aa"
// occurs twice in "aaa".
std::size_t Count(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + 1))
    ++n;
  return n;
}

TEST(ControllersTest, Index) {
  const std::string versions =
      "{\"tessarind\":\"" + std::string(Version()) + "\",\"libvips\":\"8.18.7\"}";
  const std::string notFound = operations::ErrRouteNotFound().JSON();
  static constexpr struct {
    std::string_view prefix, path;
    bool found;
  } kCases[] = {
      {"/", "/", true},       {"/", "/nothing", false}, {"/", "", false},
      {"/img", "/img", true}, {"/img/", "/img", true},  {"/img", "/img/", false},
      {"/img", "/", false},
  };
  // Only the exact prefix is served. A trailing slash on the configured prefix is ignored, so
  // "/img/" serves "/img". A trailing slash on the request path is not ignored, so "/img/" under
  // "/img" gives 404. An empty path never matches.
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.prefix) + " " + std::string(c.path));
    ServerOptions o;
    o.PathPrefix = std::string(c.prefix);
    // A placeholder is configured, yet the not-found reply stays JSON.
    o.EnablePlaceholder = true;
    o.PlaceholderImage = defaultPlaceholder;
    ResponseWriter w = Serve(indexController(o), std::string(c.path));
    EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.status(), c.found ? 200 : 404);
    EXPECT_EQ(w.body(), c.found ? versions : notFound);
    EXPECT_FALSE(w.Header().Has("Error"));
  }
  EXPECT_EQ(Version(), "dev");
}

TEST(ControllersTest, FormPage) {
  ResponseWriter w = Serve(formController(ServerOptions{}), "/form");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/html");
  const std::string& page = w.body();
  EXPECT_EQ(page.substr(0, 12), "<html><body>");
  EXPECT_EQ(page.substr(page.size() - 14), "</body></html>");
  // The page holds 18 upload forms, each with a single file input, inside one html and body pair.
  EXPECT_EQ(Count(page, "<form "), 18u);
  EXPECT_EQ(Count(page, "<input type=\"file\" name=\"file\" />"), 18u);
  // Each block is an h1 with the route title, then a multipart POST form whose action is the route
  // and a query, a file input and a submit button, each on a line indented by two tabs. The next
  // block's heading follows directly.
  const std::string firstBlock =
      "\n\t\t<h1>/Resize</h1>"
      "\n\t\t<form method=\"POST\" action=\"/resize?width=300&height=200&type=jpeg\" "
      "enctype=\"multipart/form-data\">"
      "\n\t\t<input type=\"file\" name=\"file\" />"
      "\n\t\t<input type=\"submit\" value=\"Upload\" />"
      "\n\t\t</form>"
      "\n\t\t<h1>/Force resize</h1>";
  EXPECT_EQ(page.substr(12, firstBlock.size()), firstBlock);
  // Routes without parameters still get a "?" followed by an empty query.
  for (std::string_view empty : {"action=\"/flip?\"", "action=\"/flop?\"", "action=\"/info?\""})
    EXPECT_NE(page.find(empty), std::string::npos) << empty;
  // Nothing is escaped.
  EXPECT_NE(page.find("<h1>/Color space (black&white)</h1>"), std::string::npos);
  // Query values appear as written in the page, so "sans%2012" stays percent-encoded and the
  // colour list keeps its raw commas.
  EXPECT_NE(page.find("action=\"/watermark?textwidth=100&text=Hello&font=sans%2012&opacity=0.5"
                      "&color=255,200,50\""),
            std::string::npos);
  EXPECT_NE(page.find("<h1>/Pipeline (image reduction via multiple transformations)</h1>\n\t\t"
                      "<form method=\"POST\" action=\"/pipeline?operations=%5B%7B%22operation%22:"
                      "%20%22crop%22,%20%22params%22:%20%7B%22width%22:%20300,%20%22height%22:"
                      "%20260%7D%7D,%20%7B%22operation%22:%20%22convert%22,%20%22params%22:%20%7B"
                      "%22type%22:%20%22webp%22%7D%7D%5D\" enctype=\"multipart/form-data\">"),
            std::string::npos);

  ServerOptions prefixed;
  prefixed.PathPrefix = "/img/";
  const std::string withPrefix = Serve(formController(prefixed), "/img/form").body();
  EXPECT_NE(withPrefix.find("<h1>/img/Resize</h1>\n\t\t<form method=\"POST\" "
                            "action=\"/img/resize?width=300&height=200&type=jpeg\""),
            std::string::npos);
  EXPECT_NE(withPrefix.find("action=\"/img/flip?\""), std::string::npos);
  // With prefix "/img/", each of the 18 forms gains the four characters "/img" in both its heading
  // and its action, hence 18 * 2 * 4 extra bytes; the prefix's trailing slash adds nothing.
  EXPECT_EQ(withPrefix.size(), page.size() + 18 * 2 * 4);
}

TEST(ControllersTest, HealthReport) {
  // The argument is the CPU count reported as "cpus", as GetHealthStats(5) confirms below.
  ResponseWriter w = Serve(healthController(3), "/health");
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
  EXPECT_NE(w.body().back(), '\n');
  // ordered_json keeps keys in body order, which makes the key-order check meaningful.
  const auto report = nlohmann::ordered_json::parse(w.body());
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"uptime", "allocatedMemory", "totalAllocatedMemory",
                                      "goroutines", "completedGCCycles", "cpus", "maxHeapUsage",
                                      "heapInUse", "objectsInUse", "OSMemoryObtained"}));
  EXPECT_LE(report["uptime"].get<std::int64_t>(), 2);  // the test process has just started
  EXPECT_GE(report["uptime"].get<std::int64_t>(), 0);
  EXPECT_EQ(report["heapInUse"], report["allocatedMemory"]);
  EXPECT_EQ(report["cpus"], 3);
  EXPECT_GE(report["goroutines"].get<std::int64_t>(), 1);
  EXPECT_LE(report["maxHeapUsage"].get<double>(), report["OSMemoryObtained"].get<double>());
  EXPECT_EQ(GetHealthStats(5).CPUs, 5);
}

TEST(ControllersTest, HealthNumbersInShortestForm) {
  HealthStats s;
  s.Uptime = 7;
  s.AllocatedMemory = s.HeapInUse = 2;
  s.TotalAllocatedMemory = 1.5;
  s.MaxHeapUsage = 0.01;
  s.OSMemoryObtained = 1234567.25;
  s.Goroutines = 4;
  s.CompletedGCCycles = 4294967295u;
  s.CPUs = 8;
  s.ObjectsInUse = 18446744073709551615u;
  // Whole values print without a decimal point and fractions in their shortest form. Unsigned
  // counters print all their digits, up to the largest 64-bit value.
  EXPECT_EQ(s.JSON(),
            "{\"uptime\":7,\"allocatedMemory\":2,\"totalAllocatedMemory\":1.5,\"goroutines\":4,"
            "\"completedGCCycles\":4294967295,\"cpus\":8,\"maxHeapUsage\":0.01,\"heapInUse\":2,"
            "\"objectsInUse\":18446744073709551615,\"OSMemoryObtained\":1234567.25}");
}

TEST(ControllersTest, Rounding) {
  static constexpr struct {
    double v;
    int precision;
    double want;
  } kFixed[] = {
      {1.234, 2, 1.23},   {2.675, 2, 2.68}, {1.005, 2, 1}, {-1.5, 0, -2}, {1.5, 0, 2},
      {-1.234, 2, -1.23}, {0.125, 2, 0.13}, {42, 2, 42},   {0, 2, 0},
  };
  for (const auto& c : kFixed) {
    SCOPED_TRACE(std::to_string(c.v) + " " + std::to_string(c.precision));
    // Halves round away from zero, so 1.5 gives 2, -1.5 gives -2 and 0.125 gives 0.13. Yet 1.005
    // at two places gives 1, so a value that looks like a decimal half does not always round up.
    EXPECT_EQ(toFixed(c.v, c.precision), c.want);
  }
  static constexpr struct {
    std::uint64_t bytes;
    double want;
  } kMiB[] = {
      {0, 0},
      {1, 0},
      {5243, 0.01},
      {2097152, 2},
      {1572864, 1.5},
      {1048576 + 5242, 1},
      {1048576 + 5243, 1.01},
  };
  // Bytes are divided by 1048576 and rounded to two places. 5243 bytes is just over 0.005 MiB and
  // gives 0.01, while 5242 is just under and gives 0. Likewise 1048576 + 5243 gives 1.01.
  for (const auto& c : kMiB) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(toMegaBytes(c.bytes), c.want);
  }
}

}  // namespace
}  // namespace tessarind::service
