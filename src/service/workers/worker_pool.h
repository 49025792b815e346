#pragma once

// The image worker processes the service owns: started at start-up (this
// executable again, in the worker role), each running up to kJobsPerWorker
// jobs at once, one on each of its lanes (a socket pair per lane, so that
// the request's own thread writes its job and reads its result with no
// thread in between). A worker that dies fails only the jobs it was running,
// with the engine's internal error; a job that outlives its time limit ends
// its worker. A spare worker, started and idle, takes a dead worker's place
// at once, and a new spare starts behind it (at once too, unless the dead
// worker never got a job: one that cannot start waits a second), so a death
// does not leave the pool short. A job that ended its worker while it ran
// alone there is answered with the same internal error for a while without
// running (see CrashQuarantine), so that a client repeating it costs no more
// workers. The jobs of a client address whose jobs ended workers lately (see
// CrashingClients) run apart, one at a time, on one more worker of their own,
// started when first needed, replaced a second after it dies and ended once
// no address is set apart, so that a client that varies its crashing jobs
// costs that worker and not the pool's capacity. Every spawn happens on the
// slot's own long-lived thread, so that the kernel's parent-death signal
// (tied to the thread that forked) ends a worker exactly when the service
// goes; a worker also ends when its lanes close.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "imaging/cancellation.h"
#include "imaging/types.h"
#include "operations/operations.h"
#include "service/workers/crash_quarantine.h"
#include "service/workers/crashing_clients.h"
#include "worker/image_job.h"
#include "worker/image_worker.h"

namespace tessarind::service {

// The jobs each image worker runs at once. Two keep a process's core busier
// than one (libvips's locks and the hand-over between jobs leave gaps): 5 to
// 8 % more images per second at 64 connections on 8 cores, measured with
// bench/http_bench.sh.
inline constexpr unsigned kJobsPerWorker = 2;
// The workers kept up beside the ones that take jobs, ready to take a dead
// one's place. One covers a death while its replacement starts; a second
// death in that time is rare once the job that caused the first is held
// back. An idle worker holds some 31 MB resident, 6 MB of it its own (PSS).
inline constexpr unsigned kSpareWorkers = 1;
// How long a job that ended its worker alone is answered without running,
// and how many such jobs are kept (the oldest go first): long enough that a
// client looping on one costs a worker every few minutes at most, short
// enough that a job which failed by chance (a worker that died of another
// cause as it ran) is not refused for long.
inline constexpr std::chrono::minutes kCrashTerm{5};
inline constexpr std::size_t kCrashesKept = 256;
// The crashes from one client address within kCrashWindow that set its jobs
// apart, until kCrashWindow after its last crash; at most kCrashingClientsKept
// addresses are kept. Three: one crash may be bad luck, a second the same
// input once more; a third that the quarantine did not stop is a client that
// varies what it sends.
inline constexpr std::size_t kApartAfterCrashes = 3;
inline constexpr std::chrono::minutes kCrashWindow{1};
inline constexpr std::size_t kCrashingClientsKept = 256;

class WorkerPool {
 public:
  struct Settings {
    std::string program = "/proc/self/exe";  // started in the worker role
    unsigned workers = 1;
    worker::WorkerSettings engine;              // engine.jobs: the lanes of each worker
    std::function<void(std::string_view)> log;  // the process log; absent: standard error
    // How long a client address's crashes count (see kCrashWindow).
    std::chrono::steady_clock::duration crashWindow = kCrashWindow;
  };

  // Starts the workers (in the background: jobs wait until one is up).
  explicit WorkerPool(Settings settings);
  // Lets the jobs in flight finish, then ends every worker and waits for it.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs the job on a worker and waits for its result. `bytes` stays alive
  // until this returns. A raised `cancel` is passed on to the worker (and a
  // job still waiting for a worker gives up); past `timeout` (0: none) the
  // worker is ended. A worker's death gives "libvips internal error"; a job
  // that shared the dying worker with another is first run once more, alone.
  // A job that ended its worker alone (but not by the time limit, nor by
  // SIGKILL, which is what the kernel's out-of-memory killer sends) gets
  // the same error, without running, for kCrashTerm, and counts against
  // `client`, the address of the request's client (without its port). A
  // job from an address set apart waits for the worker of such jobs; when
  // too many of those wait already, it is answered 503 at once.
  worker::JobOutcome run(worker::ImageJob job, std::string_view bytes,
                         const imaging::Cancellation* cancel, std::chrono::milliseconds timeout,
                         std::string_view client = {});

  // The libvips figures of the workers, summed, as their last replies said.
  imaging::MemStats engineStats() const;
  // The process ids of the workers that take jobs now (the spares not
  // among them).
  std::vector<pid_t> pids() const;
  // The process id of the worker of the jobs set apart; -1 while there is
  // none.
  pid_t apartPid() const;
  // Waits until all workers and spares are up; false when `limit` passed
  // first.
  bool waitUntilFull(std::chrono::milliseconds limit) const;

 private:
  struct Process;
  struct Slot {
    std::thread thread;
    std::shared_ptr<Process> current;  // none while it (re)starts
    bool apart = false;                // the worker of the jobs set apart
  };
  // Where a job may run: beside another on a worker of the pool, alone on
  // one, or on the worker of the jobs set apart (alone there too).
  enum class Placement { kShared, kAlone, kApart };
  struct Outcome {
    worker::JobOutcome result;
    bool retry = false;  // the worker died while the job ran beside another, or before it got it
    bool crashedAlone = false;  // the job ended its worker while it ran alone there
  };

  void supervise(Slot& slot);
  // Starts a worker in `slot` and publishes it; null when it could not start
  // (logged).
  std::shared_ptr<Process> start(Slot& slot);
  // Waits until some jobs are set apart; false once the pool stops.
  bool awaitApart();
  // Waits for the end of the apart worker, ending it once it is idle and no
  // job is set apart any more; its status as waitpid says.
  int watchApart(Process& process);
  // Under mu_: the apart worker is wanted at `now`.
  bool apartWanted(std::chrono::steady_clock::time_point now);
  // Under mu_: no new jobs for `process`; a spare takes its place.
  void retire(Process& process);
  void log(std::string_view message) const;
  Slot* pick(Placement placement);
  Outcome runOnce(worker::ImageJob& job, std::string_view bytes,
                  const imaging::Cancellation* cancel, std::chrono::milliseconds timeout,
                  Placement placement, std::string_view client);

  Settings settings_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;  // a worker came up, went down or freed a lane
  bool stopping_ = false;
  std::uint64_t nextId_ = 0;
  std::vector<std::unique_ptr<Slot>> slots_;  // the workers', the spares' and the apart one's
  Slot* apart_ = nullptr;                     // the last of slots_
  unsigned apartJobs_ = 0;                    // the jobs set apart in hand, running or waiting
  CrashQuarantine quarantine_;                // under mu_
  CrashingClients clients_;                   // under mu_
};

// The CPUs in the process's affinity mask (at least 1).
int availableProcessors();

// The image workers the service starts: one per processor it uses
// (`processors`: -cpus, else the CPUs available to it), but no more than the
// CPUs available.
unsigned imageWorkerCount(int processors);

}  // namespace tessarind::service
