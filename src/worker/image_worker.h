#pragma once

// The image worker role of this executable: a process the service starts
// with one end of a socket pair per lane, which receives the engine's
// settings once and then image jobs on each lane, runs them (one per lane at
// a time), and answers each on its lane with its result and the process's
// libvips figures. Cancellations arrive through a board in shared memory.
// The role is chosen by the environment (the first lane's descriptor in
// TESSARIND_IMAGE_WORKER), never by the command line.

#include <cstdint>
#include <optional>
#include <string_view>

#include "worker/process_memory.h"
#include "worker/worker_channel.h"

namespace tessarind::worker {

inline constexpr const char* kImageWorkerVariable = "TESSARIND_IMAGE_WORKER";
// A worker's descriptors: its lanes from here on (one socket per job it runs
// at once; the settings come first on the first), then its cancel board.
inline constexpr int kFirstWorkerFd = 3;
#ifdef TESSARIND_TEST_HOOKS
// Only in a build with the tests (TESSARIND_BUILD_TESTS), never in a release
// build: with this variable set to "1" in the service's environment, a job
// whose query holds "worker-test-hook=<action>" makes its worker crash, exit,
// hang or sleep (segv, abort, kill, exit, hang, sleep; segv-jxl crashes only
// when Accept negotiates JPEG XL): for the tests of the pool.
inline constexpr const char* kWorkerTestHooksVariable = "TESSARIND_WORKER_TEST_HOOKS";
#endif

// The engine settings every worker starts with.
struct WorkerSettings {
  std::int64_t concurrency = 1;    // libvips threads per operation (a job may say otherwise)
  std::int64_t cacheSize = 0;      // operations in the libvips cache
  std::int64_t cacheMem = 0;       // bytes the libvips cache may hold
  std::int64_t memoryRelease = 0;  // seconds between returns of free memory to the system; 0: never
  std::int64_t jobs = 1;           // jobs the worker runs at once: its lanes
};

WireWriter encodeSettings(const WorkerSettings& s);
std::optional<WorkerSettings> decodeSettings(std::string_view payload);

// The first lane's descriptor when this process was started as an image
// worker, else none.
std::optional<int> imageWorkerChannel();

// Serves jobs on the lanes from `firstLane` on and ends the process when the
// service closes one (or goes away). The process's debug lines go to `log`.
[[noreturn]] void RunImageWorker(int firstLane, DebugLog log);

}  // namespace tessarind::worker
