#include "worker/process_memory.h"

#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace tessarind::worker {

void keepRequestMemory() {
  // Allocator settings given in the environment win (bench/memory_return.sh
  // compares set-ups that way).
  if (const char* tunables = std::getenv("GLIBC_TUNABLES");
      tunables && std::strstr(tunables, "glibc.malloc."))
    return;
  // Fixed thresholds, below glibc's dynamic ones. A request's small buffers
  // (its body, decoded strips, the reply: up to a few MiB) come from the
  // heaps and are reused; larger blocks (whole decoded images) are mapped and
  // unmapped on their own. The free top of each per-thread heap is given back
  // once it exceeds 8 MiB: malloc_trim never shrinks those tops. With 1 MiB,
  // the service and its workers gave back and took again the few MiB of
  // every large upload (4000 x 3000 at 64 connections: 146 against 200-210
  // requests/s with 8 MiB; 1920 x 1080: 447 against 501-538), for about
  // 150 MB less kept after a burst over all processes (bench/memory_return.sh). glibc's dynamic
  // thresholds rise to 32 and 64 MiB after the first large image and kept, like the former fixed
  // ones, up to 64 MiB per heap: after a burst of large images and one release interval idle,
  // 590-700 MB resident with under 15 MB in use. Measured with bench/memory_return.sh when the
  // image work ran in this process, with a 1 MiB top (pre-burst / after the burst / after the mix,
  // each after one 30 s interval idle; 64-connection rate):
  //   former 32/64 MiB  170 / 600 / 705 MB  rate 1.00
  //   glibc's default   169 / 589 / 674 MB  0.94 (noise is about 7 %)
  //   these 4/1 MiB      60 /  78 /  82 MB  0.985
  //   at most 8 heaps    58 /  68 /  75 MB  0.92
  //   jemalloc           57 /  79 /  79 MB  0.45
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
}

MemoryRelease::MemoryRelease(std::chrono::seconds interval, DebugLog log)
    : thread_([this, interval, log = std::move(log)](std::stop_token stop) {
        std::unique_lock lock(mu_);
        for (;;) {
          wake_.wait_for(lock, stop, interval, [] { return false; });
          if (stop.stop_requested()) return;
          log("FreeOSMemory()");
          malloc_trim(0);
        }
      }) {}

MemoryRelease::~MemoryRelease() {
  thread_.request_stop();  // wakes the wait; the thread is joined as it goes
}

std::unique_ptr<MemoryRelease> memoryRelease(std::int64_t seconds, DebugLog log) {
  return std::make_unique<MemoryRelease>(std::chrono::seconds(seconds), std::move(log));
}

}  // namespace tessarind::worker
