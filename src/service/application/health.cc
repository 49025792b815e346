/*
 * Builds the health report from the process's start time, its thread count in /proc/self/status
 * and glibc's mallinfo2 figures, with the memory figures given in MiB to two decimals.
 * MallocFiguresCache keeps the last figures under a mutex and reads them again only once its
 * interval has passed. GetHealthStats takes figures either from the cache or read directly, and
 * HealthStats::JSON writes the result by hand in a fixed key order.
 */
#include "service/application/health.h"

#include <malloc.h>

#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <string_view>

#include "operations/text.h"

namespace tessarind::service {
namespace {

std::int64_t unixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The "Threads:" line of /proc/self/status; 0 when unreadable.
std::int64_t threadCount() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) {
      // Skips the eight characters of "Threads:" and the blanks after them; if no digits follow,
      // from_chars leaves n at 0.
      const std::string_view v = operations::trimLeft(std::string_view(line).substr(8), " \t");
      std::int64_t n = 0;
      std::from_chars(v.data(), v.data() + v.size(), n);
      return n;
    }
  }
  return 0;
}

// Fixed notation, as few digits as read back the same value.
void appendNumber(std::string& out, double v) {
  // The largest double written in fixed notation runs to 309 digits, which fits in 400 chars; if
  // to_chars fails anyway, nothing is appended.
  std::array<char, 400> buf{};
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  out.append(buf.data(), ec == std::errc() ? end : buf.data());
}

}  // namespace

const std::chrono::system_clock::time_point startTime = std::chrono::system_clock::now();

std::string HealthStats::JSON() const {
  std::string out = "{\"uptime\":" + std::to_string(Uptime);
  out += ",\"allocatedMemory\":";
  appendNumber(out, AllocatedMemory);
  out += ",\"totalAllocatedMemory\":";
  appendNumber(out, TotalAllocatedMemory);
  out += ",\"goroutines\":" + std::to_string(Goroutines);
  out += ",\"completedGCCycles\":" + std::to_string(CompletedGCCycles);
  out += ",\"cpus\":" + std::to_string(CPUs);
  out += ",\"maxHeapUsage\":";
  appendNumber(out, MaxHeapUsage);
  out += ",\"heapInUse\":";
  appendNumber(out, HeapInUse);
  out += ",\"objectsInUse\":" + std::to_string(ObjectsInUse);
  out += ",\"OSMemoryObtained\":";
  appendNumber(out, OSMemoryObtained);
  out += '}';
  return out;
}

MallocFigures ReadMallocFigures() {
  const struct mallinfo2 m = mallinfo2();
  // uordblks: live bytes in the arenas; hblkhd: live bytes in mmap'd chunks.
  // arena: bytes obtained by sbrk for the arenas' heap.
  return {m.uordblks + m.hblkhd, m.arena + m.hblkhd};
}

MallocFigures MallocFiguresCache::read() {
  // With a 1000 ms interval, a read at 0 ms walks the heap, one at 500 ms returns the same
  // figures, and one at 1000 ms walks it again.
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  if (!readAt_ || now - *readAt_ >= interval_) {
    last_ = ReadMallocFigures();
    readAt_ = now;
  }
  return last_;
}

HealthStats GetHealthStats(int processors) {
  return GetHealthStats(processors, ReadMallocFigures());
}

HealthStats GetHealthStats(int processors, const MallocFigures& memory) {
  const std::uint64_t live = memory.live;
  const std::uint64_t obtained = memory.obtained;
  HealthStats s;
  s.Uptime = GetUptime();
  s.AllocatedMemory = toMegaBytes(live);
  s.TotalAllocatedMemory = 0;
  s.Goroutines = threadCount();
  s.CompletedGCCycles = 0;
  s.CPUs = processors;
  s.MaxHeapUsage = toMegaBytes(obtained);
  s.HeapInUse = s.AllocatedMemory;
  s.ObjectsInUse = 0;
  s.OSMemoryObtained = toMegaBytes(obtained);
  return s;
}

std::int64_t GetUptime() {
  // Each time is cut to whole seconds first, so a start at 0.9 s and a current time of 2.1 s give
  // 2 - 0 = 2.
  return unixSeconds(std::chrono::system_clock::now()) - unixSeconds(startTime);
}

double toFixed(double v, int precision) {
  const double scale = std::pow(10.0, precision);
  return std::trunc(std::round(v * scale)) / scale;
}

double toMegaBytes(std::uint64_t bytes) {
  // 3,000,000 bytes is 2.8610 MiB; times 100 that rounds to 286, which gives 2.86.
  return toFixed(static_cast<double>(bytes) / 1048576.0, 2);
}

}  // namespace tessarind::service
