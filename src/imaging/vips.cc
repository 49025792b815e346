#include "imaging/vips.h"

#include <vips/vector.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tessarind::imaging {
namespace {

std::atomic<std::int64_t> vipsConcurrency{0};
std::atomic<std::int64_t> vipsCacheSize{0};
std::atomic<std::int64_t> vipsCacheMem{0};
std::once_flag startupOnce;

// The loaders of the ten supported formats, unblocked (with their buffer, file
// and source variants) after every loader has been blocked.
constexpr const char* kLoaders[] = {
    "VipsForeignLoadJpeg",  "VipsForeignLoadPng",  "VipsForeignLoadWebp",
    "VipsForeignLoadNsgif", "VipsForeignLoadTiff", "VipsForeignLoadSvg",
    "VipsForeignLoadPdf",   "VipsForeignLoadHeif", "VipsForeignLoadJxl",
};

// Decodes stay in memory whatever their size, bounded by the pixel limit:
// above its threshold (100 MB by default) libvips would decode into a
// temporary file instead. This libvips reads the threshold from the
// environment only, once, as a whole number that fits in an int with an
// optional unit; anything else reads as an arbitrary number. This is the
// largest value it reads: 2^61 - 2^30 bytes.
constexpr const char* kDiscThreshold = "2147483647g";
constexpr guint64 kLeastDiscThreshold = guint64{1} << 60;

void DiscardLog(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

GLogWriterOutput DiscardStructuredLog(GLogLevelFlags, const GLogField*, gsize, gpointer) {
  return G_LOG_WRITER_HANDLED;
}

void StartOnce() {
  // libvips and GLib write warnings (a truncated JPEG, an ignored HEIF colour
  // profile) straight to standard error; the service reports errors itself.
  g_log_set_default_handler(DiscardLog, nullptr);
  g_log_set_writer_func(DiscardStructuredLog, nullptr, nullptr);

  // Set whatever the environment said: the service never spills to disk.
  setenv("VIPS_DISC_THRESHOLD", kDiscThreshold, 1);
  if (const int code = VIPS_INIT("vips"); code != 0) {
    std::fprintf(stderr, "Failed to start vips code=%d\n", code);
    std::abort();
  }
  if (vips_get_disc_threshold() < kLeastDiscThreshold) {
    std::fprintf(stderr, "Failed to start vips: decodes could spill to disk\n");
    std::abort();
  }
  vips_leak_set(FALSE);
  vips_concurrency_set(static_cast<int>(std::clamp<std::int64_t>(vipsConcurrency, 1, INT32_MAX)));

  vips_cache_set_max_files(0);
  vips_cache_set_max_mem(static_cast<size_t>(std::max<std::int64_t>(vipsCacheMem, 0)));
  vips_cache_set_max(static_cast<int>(std::clamp<std::int64_t>(vipsCacheSize, 0, INT32_MAX)));
  vips_cache_set_trace(FALSE);

  // The SIMD paths of this libvips (through liborc 0.4.33) crash the process
  // when several threads resize at once; the scalar paths are as fast or
  // faster under load, so they stay off.
  vips_vector_set_enabled(FALSE);

  vips_operation_block_set("VipsForeignLoad", TRUE);
  for (const char* loader : kLoaders) vips_operation_block_set(loader, FALSE);
}

}  // namespace

void Configure(std::int64_t concurrency, std::int64_t cache_size, std::int64_t cache_mem) {
  vipsConcurrency = concurrency;
  vipsCacheSize = cache_size;
  vipsCacheMem = cache_mem;
}

void Startup() { std::call_once(startupOnce, StartOnce); }

void SetConcurrency(std::int64_t n) {
  Startup();
  vips_concurrency_set(static_cast<int>(std::clamp<std::int64_t>(n, 1, INT32_MAX)));
}

MemStats ReadMemStats() {
  Startup();
  MemStats s;
  s.Mem = static_cast<std::int64_t>(vips_tracked_get_mem());
  s.MemHigh = static_cast<std::int64_t>(vips_tracked_get_mem_highwater());
  s.Allocs = vips_tracked_get_allocs();
  s.Files = vips_tracked_get_files();
  return s;
}

std::string interpretationNick(VipsInterpretation interpretation) {
  const char* nick = vips_enum_nick(VIPS_TYPE_INTERPRETATION, interpretation);
  return nick ? nick : "";
}

void setBlob(VipsImage* image, const char* name, std::string_view data) {
  vips_image_set_blob_copy(image, name, data.data(), data.size());
}

void removeField(VipsImage* image, const char* name) { vips_image_remove(image, name); }

}  // namespace tessarind::imaging
