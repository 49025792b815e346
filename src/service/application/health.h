#pragma once

// The health report: uptime since the process started and the figures of the
// process's own memory manager (glibc malloc), and the processor count the
// service uses.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace tessarind::service {

// When the process started: taken once during static initialisation.
extern const std::chrono::system_clock::time_point startTime;

// The "/health" reply. Memory figures are MiB rounded to two decimals; a
// figure that malloc does not keep is 0.
struct HealthStats {
  std::int64_t Uptime = 0;              // "uptime": seconds since startTime
  double AllocatedMemory = 0;           // "allocatedMemory": bytes in live allocations
  double TotalAllocatedMemory = 0;      // "totalAllocatedMemory": not kept by malloc, 0
  std::int64_t Goroutines = 0;          // "goroutines": the process's threads
  std::uint32_t CompletedGCCycles = 0;  // "completedGCCycles": no collector, 0
  std::int64_t CPUs = 0;                // "cpus": the processors the service uses
  double MaxHeapUsage = 0;              // "maxHeapUsage": heap obtained from the system
  double HeapInUse = 0;                 // "heapInUse": the same as AllocatedMemory
  std::uint64_t ObjectsInUse = 0;       // "objectsInUse": not kept by malloc, 0
  double OSMemoryObtained = 0;          // "OSMemoryObtained": all memory malloc obtained

  // Compact, keys in the order above, numbers in their shortest form (2, not 2.00).
  std::string JSON() const;
};

// The allocator's figures: bytes in live allocations, and all it obtained
// from the system.
struct MallocFigures {
  std::uint64_t live = 0;
  std::uint64_t obtained = 0;
};
// Read now. This walks the allocator's free lists, which takes longer the
// more pieces the heap is in.
MallocFigures ReadMallocFigures();

// The allocator's figures read at most once per interval (the health
// route's), so that frequent health checks do not each walk the heap.
// Thread-safe.
class MallocFiguresCache {
 public:
  explicit MallocFiguresCache(std::chrono::milliseconds interval) : interval_(interval) {}
  MallocFigures read();

 private:
  const std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> readAt_;  // guarded by mu_
  MallocFigures last_;                                           // guarded by mu_
};

// Measured now (the allocator's figures as given); `processors` is the count
// the service uses.
HealthStats GetHealthStats(int processors, const MallocFigures& memory);
HealthStats GetHealthStats(int processors);

// Whole Unix seconds now minus whole Unix seconds at startTime (wall clock).
std::int64_t GetUptime();

// `v` times 10^precision, rounded half away from zero, cut to a whole number
// and divided back: toFixed(1.005, 2) is 1, since 1.005 * 100 is just below 100.5.
double toFixed(double v, int precision);

// Bytes as MiB with two decimals.
double toMegaBytes(std::uint64_t bytes);

}  // namespace tessarind::service
