#pragma once

// The process's memory settings: the allocator's thresholds, and the thread
// that returns free memory to the operating system at an interval. The
// service and every image worker set both up at start.

#include <cstdint>
#include <functional>
#include <string_view>

namespace tessarind::worker {

// Where a process writes its debug lines.
using DebugLog = std::function<void(std::string_view)>;

// Starts the thread that returns free memory to the operating system every
// `seconds` seconds, writing "FreeOSMemory()" through `log` before each.
void memoryRelease(std::int64_t seconds, DebugLog log);
// Allocator thresholds for a long-running service: small request buffers are
// reused, large blocks and the free tops of the heaps go back to the system,
// so that resident memory returns near its idle figure after load. Does
// nothing when GLIBC_TUNABLES sets malloc tunables.
void keepRequestMemory();

}  // namespace tessarind::worker
