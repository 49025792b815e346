/*
 * Tests the metrics exposition path. A registry is gathered into families, written as text or
 * length-delimited protobuf, and served by expositionHandler after Accept and Accept-Encoding
 * negotiation. SmallRegistry and LargeRegistry build the data, and each test gathers it afresh.
 * Output is compared byte for byte with expected strings, and it is also checked by promtool and
 * protoc when they are installed. The handler tests build requests with MakeRequest and read
 * status, headers and body back from the ResponseWriter.
 */
#include "service/metrics/metrics_handler.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <string>
#include <vector>

#include "metrics_checks.h"
#include "service/metrics/metrics_histogram.h"
#include "service/metrics/metrics_protobuf.h"
#include "service/metrics/metrics_text.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/request.h"

namespace tessarind::service {
namespace {

using metricstest::CheckScrape;
using metricstest::HaveCommand;
using metricstest::TempDir;

// A registry with one family of each kind, awkward texts included.
std::shared_ptr<MetricRegistry> SmallRegistry() {
  auto registry = std::make_shared<MetricRegistry>();
  // The help text holds a quote, a newline and a backslash. The expected text escapes only the
  // backslash and the newline in help, while label values also get their quotes escaped.
  auto counter = std::make_shared<MetricVec<Counter>>(
      "t_requests_total", "Requests, by \"route\".\nSecond line \\ end.",
      std::vector<std::string>{"route", "code"});
  // A label value with a backslash, quotes, a blank and a newline, to exercise label escaping.
  counter->With({"/a\\b \"q\"\nx", "200"}).Inc();
  counter->With({"/b", "404"}).Inc();
  // The same label values reach the same child, so this series reads 2.
  counter->With({"/b", "404"}).Inc();
  auto histogram = std::make_shared<HistogramVec>(
      "t_size", "Sizes.", std::vector<std::string>{"input"}, std::vector<double>{1, 1e6});
  // Worked: le=1 holds 0.5, 1.0, 0.0 and -1.1, giving 4. All eight are at most 1e6, giving 8. The
  // sum is 0.5+1+1.1+2.0736+100+100+0-1.1 = 203.5736.
  for (const double v : {0.5, 1.0, 1.1, 2.0736, 100.0, 100.0, 0.0, -1.1})
    histogram->With({"jpeg"}).Observe(v);
  // Registration order (histogram, counter, gauge) differs from the expected output, which is
  // sorted by family name.
  registry->MustRegister(histogram);
  registry->MustRegister(counter);
  // The gauge's value comes from the lambda at gather time, and v="1.0" is a fixed label it always
  // carries.
  registry->MustRegister(std::make_shared<GaugeFunc>(
      "t_info", "Info.", std::vector<LabelPair>{{"v", "1.0"}}, [] { return 1.0; }));
  return registry;
}

TEST(MetricsTextTest, FamiliesSortedEscapedAndAcceptedByPromtool) {
  // Gather's result converts to false on failure and carries its message in error().
  auto families = SmallRegistry()->Gather();
  ASSERT_TRUE(families) << families.error();
  std::string text;
  writeText(*families, text);
  // Label names come out sorted (code before route), with le always last in bucket series. The
  // bound 1e6 is written as 1e+06, as formatSampleValue does.
  EXPECT_EQ(text,
            "# HELP t_info Info.\n"
            "# TYPE t_info gauge\n"
            "t_info{v=\"1.0\"} 1\n"
            "# HELP t_requests_total Requests, by \"route\".\\nSecond line \\\\ end.\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total{code=\"200\",route=\"/a\\\\b \\\"q\\\"\\nx\"} 1\n"
            "t_requests_total{code=\"404\",route=\"/b\"} 2\n"
            "# HELP t_size Sizes.\n"
            "# TYPE t_size histogram\n"
            "t_size_bucket{input=\"jpeg\",le=\"1\"} 4\n"
            "t_size_bucket{input=\"jpeg\",le=\"1e+06\"} 8\n"
            "t_size_bucket{input=\"jpeg\",le=\"+Inf\"} 8\n"
            "t_size_sum{input=\"jpeg\"} 203.5736\n"
            "t_size_count{input=\"jpeg\"} 8\n");
  // Runs the hand-written structure checks, then promtool when it is installed.
  CheckScrape(text);
}

// The cases show integers up to 100000 written plainly, 1e6 and above or 1.5e-5 in exponent form,
// and infinities and NaN spelled as the text format expects.
TEST(MetricsTextTest, SampleValues) {
  static constexpr struct {
    double v;
    std::string_view want;
  } kCases[] = {
      {0, "0"},           {1, "1"},
      {-1, "-1"},         {0.1, "0.1"},
      {2.0736, "2.0736"}, {100000, "100000"},
      {1e6, "1e+06"},     {123456789, "1.23456789e+08"},
      {1e-4, "0.0001"},   {1.5e-5, "1.5e-05"},
      {HUGE_VAL, "+Inf"}, {-HUGE_VAL, "-Inf"},
      {NAN, "NaN"},       {1.8446744073709552e19, "1.8446744073709552e+19"},
  };
  for (const auto& c : kCases) EXPECT_EQ(formatSampleValue(c.v), c.want) << c.v;
}

// Splits the length-delimited stream and decodes each message with protoc
// against the metrics.proto Debian ships.
std::string DecodeWithProtoc(const std::string& stream) {
  const std::string protoDir = "/usr/share/gocode/src/github.com/prometheus/client_model";
  if (!HaveCommand("protoc") ||
      !std::filesystem::exists(protoDir + "/io/prometheus/client/metrics.proto")) {
    // An empty result tells the caller to skip the test rather than fail it.
    return "";
  }
  TempDir dir;
  std::string decoded;
  std::size_t at = 0;
  // The stream is a sequence of messages, each preceded by its length as a varint.
  for (int n = 0; at < stream.size(); ++n) {
    std::uint64_t length = 0;
    // Varint: seven bits per byte, low bits first, and a set high bit means more bytes follow. For
    // example, bytes 0xAC 0x02 give 0x2C | (0x02 << 7) = 44 + 256 = 300.
    for (int shift = 0;; shift += 7) {
      const auto byte = static_cast<unsigned char>(stream.at(at++));
      length |= std::uint64_t{byte & 0x7fu} << shift;
      if (byte < 0x80) break;
    }
    // Each message goes to its own file, m0, m1 and so on, so protoc decodes one MetricFamily at a
    // time.
    const std::string in = dir.file("m" + std::to_string(n), stream.substr(at, length));
    at += length;
    const std::string out = in + ".txt";
    EXPECT_EQ(testing::RunCommand("protoc -I" + protoDir +
                                  " -I/usr/include --decode=io.prometheus.client.MetricFamily "
                                  "io/prometheus/client/metrics.proto < " +
                                  in + " > " + out),
              0);
    // A "---" line comes before each decoded message, so the number of separators equals the
    // number of messages.
    decoded += "---\n" + testing::ReadFile(out);
  }
  return decoded;
}

TEST(MetricsProtobufTest, DecodedByProtocWithNativeBuckets) {
  auto families = SmallRegistry()->Gather();
  ASSERT_TRUE(families);
  std::string stream;
  writeProtobuf(*families, stream);
  const std::string decoded = DecodeWithProtoc(stream);
  if (decoded.empty())
    GTEST_SKIP() << "protoc or metrics.proto missing (protobuf-compiler, "
                    "golang-github-prometheus-client-model-dev)";
  // Schema 3: 0.5, 1, 1.1, 2.0736 and 100 are buckets -8, 0, 2, 9 and 54;
  // -1.1 is negative bucket 2; 0 is in the zero bucket. Offsets count from
  // the end of the previous span, deltas from the previous bucket.
  const std::string histogram =
      "  histogram {\n"
      "    sample_count: 8\n"
      "    sample_sum: 203.5736\n"
      "    bucket {\n      cumulative_count: 4\n      upper_bound: 1\n    }\n"
      "    bucket {\n      cumulative_count: 8\n      upper_bound: 1000000\n    }\n"
      "    schema: 3\n"
      "    zero_threshold: 2.9387358770557188e-39\n"
      "    zero_count: 1\n"
      "    negative_span {\n      offset: 2\n      length: 1\n    }\n"
      "    negative_delta: 1\n"
      "    positive_span {\n      offset: -8\n      length: 1\n    }\n"
      "    positive_span {\n      offset: 7\n      length: 1\n    }\n"
      "    positive_span {\n      offset: 1\n      length: 1\n    }\n"
      "    positive_span {\n      offset: 6\n      length: 1\n    }\n"
      "    positive_span {\n      offset: 44\n      length: 1\n    }\n"
      "    positive_delta: 1\n"
      "    positive_delta: 0\n"
      "    positive_delta: 0\n"
      "    positive_delta: 0\n"
      "    positive_delta: 1\n"
      "  }\n";
  // Worked offsets for positive indices -8, 0, 2, 9 and 54. The first span starts at -8. The next
  // is 7 past the end at -7, then 1 past 1, 6 past 3, and 44 past 10. The counts 1, 1, 1, 1, 2
  // become the deltas 1, 0, 0, 0, 1. The zero threshold printed is 2^-128.
  EXPECT_NE(decoded.find(histogram), std::string::npos) << decoded;
  EXPECT_NE(decoded.find("---\nname: \"t_info\"\nhelp: \"Info.\"\ntype: GAUGE\nmetric {\n  label "
                         "{\n    name: \"v\"\n"
                         "    value: \"1.0\"\n  }\n  gauge {\n    value: 1\n  }\n}\n"),
            std::string::npos)
      << decoded;
  // In protobuf the counter's labels also come sorted, code before route.
  EXPECT_NE(
      decoded.find(
          "type: COUNTER\nmetric {\n  label {\n    name: \"code\"\n    value: \"200\"\n  }\n"),
      std::string::npos)
      << decoded;
  // The second separator must start t_requests_total. That shows t_info fits in a single message
  // and the families follow in name order.
  EXPECT_EQ(decoded.find("---", 1),
            decoded.find("---\nname: \"t_requests_total\""));  // one message per family
}

TEST(MetricsHandlerTest, NegotiatesTheFormat) {
  constexpr auto kText = ExpositionFormat::kText;
  constexpr auto kProto = ExpositionFormat::kProtobuf;
  // The only binary type offered: MetricFamily messages in delimited encoding.
  const std::string proto =
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";
  const struct {
    std::string accept;
    ExpositionFormat want;
  } kCases[] = {
      {"", kText},
      {"*/*", kText},
      {proto, kProto},
      {proto + ";q=0.7,text/plain;version=0.0.4;q=0.3,*/*;q=0.1", kProto},
      {"text/plain;version=0.0.4;q=0.9," + proto + ";q=0.5", kText},
      {"text/plain;q=0.4, " + proto + " ;q=0.5", kProto},
      // Among equal q, a concrete type before a wildcard.
      {"*/*," + proto, kProto},
      // Not offered: another encoding, another message, OpenMetrics, another text version.
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text",
       kText},
      {"application/vnd.google.protobuf;proto=other;encoding=delimited", kText},
      {"application/openmetrics-text;version=1.0.0," + proto + ";q=0.5", kProto},
      {"text/plain;version=1.0.0," + proto + ";q=0.1", kProto},
      {"application/vnd.google.protobuf", kText},
  };
  // The cases show that the highest q wins, with q defaulting to 1 and blanks before ";"
  // tolerated. A concrete type beats a wildcard at equal q, and types that aren't offered never
  // win. A bare protobuf type without proto and encoding falls back to text.
  for (const auto& c : kCases) EXPECT_EQ(negotiateExposition(c.accept), c.want) << c.accept;
}

TEST(MetricsHandlerTest, GzipWhenOfferedWithPositiveQ) {
  const struct {
    std::string_view header;
    bool want;
  } kCases[] = {
      {"", false},
      {"gzip", true},
      {"deflate, gzip;q=0.5", true},
      {"gzip;q=0", false},
      {"gzip; q=0.0", false},
      {"GZIP", true},
      {"br, identity", false},
      {"x-gzip", false},
      {"gzip;q=0.001", true},
      {"gzipped", false},
  };
  // gzip is matched as a whole token, case-insensitively, so x-gzip and gzipped don't count. Any q
  // above zero, even 0.001, accepts it, and q=0 refuses it.
  for (const auto& c : kCases) EXPECT_EQ(gzipAccepted(c.header), c.want) << c.header;
}

std::string Gunzip(const std::string& in) {
  z_stream z{};
  // A windowBits of 15+16 makes zlib expect a gzip header and trailer rather than a raw zlib
  // stream.
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  // 8 << 20 is 8388608 bytes. The whole output must fit, because a single inflate call with
  // Z_FINISH is made.
  std::string out(8 << 20, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Z_STREAM_END confirms that the gzip stream was complete, trailer included.
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  // total_out trims the buffer to the bytes actually produced.
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// A family far larger than the pieces the gzip stream is fed in.
std::shared_ptr<MetricRegistry> LargeRegistry() {
  // Built on SmallRegistry, so the small families are served alongside the large one.
  auto registry = SmallRegistry();
  auto many = std::make_shared<HistogramVec>("t_many", "Many.", std::vector<std::string>{"n"},
                                             std::vector<double>{0.1, 1, 10});
  // 1500 children, each with its own label value. The values i/100 run from 0 to 14.99 and spread
  // over the bounds 0.1, 1 and 10.
  for (int i = 0; i < 1500; ++i) many->With({std::to_string(i)}).Observe(i / 100.0);
  registry->MustRegister(many);
  return registry;
}

TEST(MetricsHandlerTest, ServesTextProtobufAndGzip) {
  const std::string protobuf =
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";
  // Both registries are served, so gzip is exercised on bodies both small and far larger than one
  // piece of the stream.
  for (const auto& registry : {SmallRegistry(), LargeRegistry()}) {
    Handler h = expositionHandler(registry);
    const auto serve = [&](const std::string& accept, const std::string& encoding) {
      Request r = testing::MakeRequest("/metrics", "/metrics");
      // A header is set only when it is non-empty, so "" tests a request without that header at
      // all.
      if (!accept.empty()) r.headers.Set("Accept", accept);
      if (!encoding.empty()) r.headers.Set("Accept-Encoding", encoding);
      ResponseWriter w;
      h(r, w);
      EXPECT_EQ(w.status(), 200);
      // Vary is sent on every answer, compressed or not, because the body depends on
      // Accept-Encoding.
      EXPECT_EQ(w.Header().Get("Vary"), "Accept-Encoding");
      return w;
    };
    // The same registry is gathered and written directly, giving the exact bodies the handler must
    // serve.
    auto families = registry->Gather();
    ASSERT_TRUE(families);
    std::string text, proto;
    writeText(*families, text);
    writeProtobuf(*families, proto);
    SCOPED_TRACE(std::to_string(text.size()) + " bytes of text");

    // With no Accept header, the handler falls back to text format 0.0.4.
    ResponseWriter plain = serve("", "");
    EXPECT_EQ(plain.Header().Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_FALSE(plain.Header().Has("Content-Encoding"));
    EXPECT_EQ(plain.body(), text);
    CheckScrape(plain.body());

    ResponseWriter zipped = serve("", "gzip");
    EXPECT_EQ(zipped.Header().Get("Content-Encoding"), "gzip");
    // The compressed body must inflate to exactly the uncompressed text.
    EXPECT_EQ(Gunzip(zipped.body()), text);

    // gzip;q=0 refuses compression, so the protobuf body comes back plain.
    ResponseWriter binary = serve(protobuf, "gzip;q=0");
    EXPECT_EQ(binary.Header().Get("Content-Type"),
              "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
              "encoding=delimited");
    EXPECT_FALSE(binary.Header().Has("Content-Encoding"));
    EXPECT_EQ(binary.body(), proto);

    // gzip is chosen even when listed after an encoding the handler doesn't offer.
    ResponseWriter binaryZipped = serve(protobuf, "br, gzip");
    EXPECT_EQ(binaryZipped.Header().Get("Content-Encoding"), "gzip");
    EXPECT_EQ(Gunzip(binaryZipped.body()), proto);
  }
}

// Two collectors giving the same series, or the same family with another
// type: the scrape fails with 500 and says why, with no metrics.
TEST(MetricsHandlerTest, GatheringErrorAnswers500) {
  // Two separate collectors yield t_g{a="1"}, so gathering fails on a duplicate series.
  const auto sameSeries = [] {
    auto r = std::make_shared<MetricRegistry>();
    r->MustRegister(std::make_shared<GaugeFunc>("t_g", "G.", std::vector<LabelPair>{{"a", "1"}},
                                                [] { return 1.0; }));
    r->MustRegister(std::make_shared<GaugeFunc>("t_g", "G.", std::vector<LabelPair>{{"a", "1"}},
                                                [] { return 2.0; }));
    return r;
  };
  // The same family name, t_g, is given once as a gauge and once as a counter.
  const auto otherType = [] {
    auto r = std::make_shared<MetricRegistry>();
    r->MustRegister(
        std::make_shared<GaugeFunc>("t_g", "G.", std::vector<LabelPair>{}, [] { return 1.0; }));
    auto c = std::make_shared<MetricVec<Counter>>("t_g", "G.", std::vector<std::string>{"a"});
    c->With({"x"}).Inc();
    r->MustRegister(c);
    return r;
  };
  const struct {
    std::string_view name;
    std::shared_ptr<MetricRegistry> registry;
    std::string_view says;
  } kCases[] = {
      {"same series twice", sameSeries(),
       "t_g{a=\"1\"} was collected before with the same name and label values"},
      {"same family, other type", otherType(),
       "metric family t_g collected twice with a different type or help"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Request r = testing::MakeRequest("/metrics", "/metrics");
    ResponseWriter w;
    expositionHandler(c.registry)(r, w);
    EXPECT_EQ(w.recordedStatus(), 500);
    EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
    // rfind at position 0 equal to 0 is a starts-with test on the error prefix.
    EXPECT_EQ(w.body().rfind("An error has occurred while serving metrics:\n\n", 0), 0u)
        << w.body();
    EXPECT_NE(w.body().find(c.says), std::string::npos) << w.body();
  }
  // Registering one collector twice is refused at once.
  MetricRegistry r;
  auto g = std::make_shared<GaugeFunc>("t_g", "G.", std::vector<LabelPair>{}, [] { return 1.0; });
  EXPECT_TRUE(r.Register(g));
  // Register returns false for a collector already registered, checked at registration rather than
  // at scrape time.
  EXPECT_FALSE(r.Register(g));
}

}  // namespace
}  // namespace tessarind::service
