// The cost of one scrape of /metrics with every route and method present:
// the service's metrics are filled as a long-running service would have them
// (each of the 22 route patterns and "none" with the five method labels and
// a few status codes, images of every input type), then the exposition
// handler is called in the text format, in protocol buffers, and gzipped.
// Prints the mean and worst time of a scrape, the body size and the peak of
// heap memory that a scrape holds beyond what was in use before it (counted
// through operator new; zlib's own state, about 256 KiB when gzipping, comes
// from malloc and is added from its documented size). First it times what
// the request observer adds to each request (the in-flight gauge and one
// observe) from OBSERVE_THREADS threads (default 8) on the same few series.
//   metrics_scrape [scrapes per format, default 500]

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "service/metrics/metrics.h"

namespace {

std::atomic<long long> live{0}, peak{0};

void* allocate(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  const long long now = live += static_cast<long long>(malloc_usable_size(p));
  long long seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
  return p;
}

void release(void* p) noexcept {
  if (!p) return;
  live -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

int main(int argc, char** argv) {
  using namespace tessarind::service;
  const int scrapes = argc > 1 ? std::atoi(argv[1]) : 500;
  auto metrics = NewMetrics();

  const std::vector<std::string> routes = {
      "/",          "/form", "/health",    "/metrics",   "/resize",         "/fit",  "/enlarge",
      "/extract",   "/crop", "/smartcrop", "/rotate",    "/autorotate",     "/flip", "/flop",
      "/thumbnail", "/zoom", "/convert",   "/watermark", "/watermarkimage", "/info", "/blur",
      "/pipeline",  ""};
  const std::vector<std::string> types = {"jpeg", "png",  "webp", "gif", "tiff",
                                          "heif", "avif", "jxl",  "svg", "pdf"};
  Request r;
  for (const auto& route : routes) {
    for (const char* method : {"GET", "HEAD", "POST", "OPTIONS", "PUT"}) {
      for (const int status : {200, 304, 400, 404, 500}) {
        r.pattern = route;
        r.method = method;
        ImageStats stats;
        if (route.size() > 5 && std::string(method) == "POST") {
          stats.Input = types[route.size() % types.size()];
          stats.Output = status == 200 ? "webp" : "";
          stats.Bytes = 250000;
          stats.Pixels = 1920.0 * 1080.0;
        }
        for (int i = 0; i < 3; ++i)
          metrics->observe(r, status, std::chrono::milliseconds(5 + 40 * i), stats);
      }
    }
  }
  for (const auto& t : types) {
    ImageStats stats;
    stats.Input = t;
    stats.Output = "jpeg";
    stats.Bytes = 1000000;
    stats.Pixels = 4000.0 * 3000.0;
    r.pattern = "/resize";
    r.method = "POST";
    metrics->observe(r, 200, std::chrono::milliseconds(80), stats);
  }

  // What the observer adds to each request: the in-flight gauge up and
  // down and one observe, from 8 threads at once on a few hot series.
  {
    const int kThreads =
        std::getenv("OBSERVE_THREADS") ? std::atoi(std::getenv("OBSERVE_THREADS")) : 8;
    constexpr int kEach = 200000;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&metrics, t] {
        Request q;
        q.method = t % 2 ? "GET" : "POST";
        q.pattern = t % 2 ? "/health" : "/resize";
        ImageStats stats;
        if (t % 2 == 0) {
          stats.Input = "jpeg";
          stats.Output = "webp";
          stats.Bytes = 250000;
          stats.Pixels = 1920.0 * 1080.0;
        }
        for (int i = 0; i < kEach; ++i) {
          metrics->inFlight(1);
          metrics->observe(q, 200, std::chrono::microseconds(100 + i % 5000), stats);
          metrics->inFlight(-1);
        }
      });
    }
    for (auto& th : threads) th.join();
    const double ns =
        std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "observe: %.0f ns per request per thread (%d threads, %d requests each; half with an "
        "image)\n",
        ns / kEach, kThreads, kEach);
  }

  Handler scrape = metrics->Handler();
  // deflate's state at windowBits 15, memLevel 8: (1 << 17) + (1 << 17) and
  // about 6 KiB (zlib.h), allocated with malloc.
  constexpr long long kZlibState = (1 << 17) + (1 << 17) + 6 * 1024;
  struct Format {
    const char* name;
    const char* accept;
    const char* encoding;
    long long zlibState;
  };
  const Format formats[] = {
      {"text", "", "", 0},
      {"protobuf",
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
       "", 0},
      {"text+gzip", "", "gzip", kZlibState},
      {"proto+gzip",
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited",
       "gzip", kZlibState},
  };
  std::printf("%-10s %10s %10s %12s %14s\n", "format", "mean ms", "worst ms", "body bytes",
              "peak heap KiB");
  for (const auto& f : formats) {
    double total = 0, worst = 0;
    long long heap = 0;
    std::size_t bytes = 0;
    for (int i = -1; i < scrapes; ++i) {  // the first one warms up, uncounted
      Request q;
      q.method = "GET";
      q.pattern = "/metrics";
      if (*f.accept) q.headers.Set("Accept", f.accept);
      if (*f.encoding) q.headers.Set("Accept-Encoding", f.encoding);
      const long long before = live.load();
      peak = before;
      const auto start = std::chrono::steady_clock::now();
      {
        ResponseWriter w;
        scrape(q, w);
        bytes = w.body().size();
      }
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      if (i < 0) continue;
      total += ms;
      worst = std::max(worst, ms);
      heap = std::max(heap, peak.load() - before + f.zlibState);
    }
    std::printf("%-10s %10.3f %10.3f %12zu %14.1f\n", f.name, total / scrapes, worst, bytes,
                heap / 1024.0);
  }
  return 0;
}
