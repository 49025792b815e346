#pragma once

// The process's memory settings: the allocator's thresholds, and the thread
// that returns free memory to the operating system at an interval. The
// service and every image worker set both up at start.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

namespace tessarind::worker {

// Where a process writes its debug lines.
using DebugLog = std::function<void(std::string_view)>;

// The thread that returns free memory to the operating system at an
// interval, writing "FreeOSMemory()" through its log before each return,
// from one interval after its start until it is destroyed (which ends the
// thread and waits for it). Returns never overlap.
class MemoryRelease {
 public:
  MemoryRelease(std::chrono::seconds interval, DebugLog log);
  ~MemoryRelease();
  MemoryRelease(const MemoryRelease&) = delete;
  MemoryRelease& operator=(const MemoryRelease&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: it ends before what it waits on
};

// Starts the memory-release thread with an interval of `seconds` (above 0).
std::unique_ptr<MemoryRelease> memoryRelease(std::int64_t seconds, DebugLog log);
// Allocator thresholds for a long-running service: small request buffers are
// reused, large blocks and the free tops of the heaps go back to the system,
// so that resident memory returns near its idle figure after load. Does
// nothing when GLIBC_TUNABLES sets malloc tunables.
void keepRequestMemory();

}  // namespace tessarind::worker
