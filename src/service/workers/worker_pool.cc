#include "service/workers/worker_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include <tl/expected.hpp>

#include "imaging/vips.h"
#include "operations/file_descriptor.h"
#include "worker/cancel_board.h"

extern char** environ;

namespace tessarind::service {
namespace {

using operations::FileDescriptor;
using worker::CancelBoard;
using worker::decodeResult;
using worker::encodeJob;
using worker::encodeSettings;
using worker::FrameType;
using worker::ImageJob;
using worker::JobOutcome;
using worker::JobResult;
using worker::kFirstWorkerFd;
using worker::kImageWorkerVariable;
using worker::readFrame;
using worker::writeFrame;
using Clock = std::chrono::steady_clock;

// How often a waiting job looks at its cancellation and its time limit.
constexpr std::chrono::milliseconds kPoll{25};
// The longest result a worker may send (an encoded image).
constexpr std::size_t kResultLimit = std::size_t{4} << 30;
// A worker that ends sooner after its start waits this long before the next.
constexpr std::chrono::seconds kRespawnPause{1};
// How long the pool's end waits for the jobs still in flight.
constexpr std::chrono::seconds kDrainLimit{30};
// How often the apart worker's watch looks whether it has ended, or may end.
constexpr std::chrono::milliseconds kApartWatch{100};
// How long the apart worker's slot waits after its worker died before it
// starts another.
constexpr std::chrono::seconds kApartRespawnPause{1};

operations::Failure internalError() { return operations::Failure::Plain("libvips internal error"); }

// The jobs set apart that the pool holds at once, running or waiting for the
// apart worker: each holds a thread of the service's while it waits. The
// service runs image requests on two threads per worker and half a thread
// more; the apart jobs take no more than that half.
unsigned apartJobsKept(unsigned workers) { return std::max(1u, workers / 2); }

JobOutcome failed(operations::Failure f) {
  JobOutcome out;
  out.image = operations::Fail(std::move(f));
  return out;
}

struct Spawned {
  pid_t pid = -1;
  std::vector<FileDescriptor> lanes;
};

// Starts `program` in the worker role: one socket pair per lane, the worker's
// ends as descriptors 3, 4, ..., then the cancel board, and nothing else of
// ours open. Call only from a thread that lives as long as the worker
// should: the parent-death signal follows it.
tl::expected<Spawned, std::string> spawn(const std::string& program, std::size_t lanes, int board) {
  Spawned out;
  std::vector<FileDescriptor> theirs;
  for (std::size_t i = 0; i < lanes; ++i) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
      return tl::unexpected(std::string("socketpair: ") + std::strerror(errno));
    out.lanes.emplace_back(ends[0]);
    theirs.emplace_back(ends[1]);
    // A whole job (or result) of a few hundred kilobytes fits at once, so it
    // crosses without waiting on the reader in between.
    for (const int end : ends) {
      const int size = 4 << 20;
      ::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
  }

  // Everything the child needs is made before fork: it may only make
  // system calls, since other threads may hold locks it would inherit.
  std::vector<int> sources;
  for (const auto& fd : theirs) sources.push_back(fd.get());
  sources.push_back(board);
  const std::string prefix = std::string(kImageWorkerVariable) + "=";
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*e);
  env.push_back(prefix + std::to_string(kFirstWorkerFd));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Shown as the executable's own name (ps, top), not as /proc/self/exe.
  std::string argv0 = program;
  if (char resolved[PATH_MAX]; ::realpath(program.c_str(), resolved)) argv0 = resolved;
  char* argv[] = {argv0.data(), nullptr};
  const pid_t parent = ::getpid();
  const int above = kFirstWorkerFd + static_cast<int>(sources.size());

  const pid_t pid = ::fork();
  if (pid < 0) return tl::unexpected(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(1);  // the service is already gone
    ::setpgid(0, 0);                      // out of the reach of a terminal's signals
    // Out of the way first, then into place (dup2 clears close-on-exec).
    for (int& fd : sources) {
      fd = ::fcntl(fd, F_DUPFD_CLOEXEC, above);
      if (fd < 0) _exit(1);
    }
    for (std::size_t i = 0; i < sources.size(); ++i)
      if (::dup2(sources[i], kFirstWorkerFd + static_cast<int>(i)) < 0) _exit(1);
    ::syscall(SYS_close_range, above, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argv, envp.data());
    _exit(127);
  }
  out.pid = pid;
  return out;
}

// "killed by signal 11 (Segmentation fault)", "exited with status 3".
std::string describeEnd(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = ::strsignal(sig);
    return "killed by signal " + std::to_string(sig) + " (" + (name ? name : "unknown") + ")";
  }
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "ended";
}

// A worker's end that a job may have caused: a signal other than SIGKILL
// (which comes from outside: the out-of-memory killer, the pool's own time
// limit), or an exit with a failing status (a library that gave up). A
// worker exits with 0 only when the pool closes its lanes.
bool crashed(int status) {
  if (WIFSIGNALED(status)) return WTERMSIG(status) != SIGKILL;
  return WIFEXITED(status) && WEXITSTATUS(status) != 0;
}

}  // namespace

// One worker process, from its start until it has been reaped. The jobs
// running on it hold it, so its lanes stay open while they read them.
struct WorkerPool::Process {
  Process(pid_t p, std::vector<FileDescriptor> l, CancelBoard b)
      : pid(p), lanes(std::move(l)), board(std::move(b)), laneBusy(lanes.size(), false) {}

  pid_t pid = -1;
  std::vector<FileDescriptor> lanes;
  CancelBoard board;
  // Under the pool's mutex:
  std::vector<bool> laneBusy;
  unsigned busy = 0;         // jobs on it now; a death leaves the count as it was
  std::uint64_t placed = 0;  // jobs ever given to it
  bool alone = false;        // a job that must run alone holds it
  bool serving = false;      // it takes jobs (else it is a spare, or the apart worker)
  bool apart = false;        // the worker of the jobs set apart
  bool dead = false;         // a lane ended or the process was reaped: no new jobs
  bool reaped = false;       // its pid is no longer its own
  int status = 0;            // once reaped: how it ended, as waitpid says
  imaging::MemStats engine;
};

WorkerPool::WorkerPool(Settings settings)
    : settings_(std::move(settings)),
      quarantine_(kCrashesKept, kCrashTerm),
      clients_(kCrashingClientsKept, kApartAfterCrashes, settings_.crashWindow) {
  if (settings_.workers == 0) settings_.workers = 1;
  if (settings_.engine.jobs < 1) settings_.engine.jobs = 1;
  for (unsigned i = 0; i < settings_.workers + kSpareWorkers + 1; ++i)
    slots_.push_back(std::make_unique<Slot>());
  apart_ = slots_.back().get();
  apart_->apart = true;
  for (auto& slot : slots_) slot->thread = std::thread([this, s = slot.get()] { supervise(*s); });
}

WorkerPool::~WorkerPool() {
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, kDrainLimit, [this] {
      for (const auto& slot : slots_)
        if (slot->current && slot->current->busy > 0 && !slot->current->dead) return false;
      return true;
    });
    // A worker ends when its lanes do.
    for (const auto& slot : slots_)
      if (slot->current)
        for (const auto& lane : slot->current->lanes) ::shutdown(lane.get(), SHUT_RDWR);
  }
  for (auto& slot : slots_) slot->thread.join();
}

void WorkerPool::log(std::string_view message) const {
  if (settings_.log) {
    settings_.log(message);
  } else {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  }
}

std::shared_ptr<WorkerPool::Process> WorkerPool::start(Slot& slot) {
  const auto lanes = static_cast<std::size_t>(settings_.engine.jobs);
  auto board = CancelBoard::Create(lanes);
  auto spawned =
      board ? spawn(settings_.program, lanes, board->fd()) : tl::unexpected(board.error());
  if (!spawned) {
    log("image worker could not start: " + spawned.error());
    return nullptr;
  }
  board->closeDescriptor();
  auto process =
      std::make_shared<Process>(spawned->pid, std::move(spawned->lanes), std::move(*board));
  if (writeFrame(process->lanes[0].get(), FrameType::kSettings, encodeSettings(settings_.engine))) {
    std::lock_guard lock(mu_);
    const auto serving = std::count_if(slots_.begin(), slots_.end(), [](const auto& s) {
      return s->current && s->current->serving;
    });
    process->apart = slot.apart;
    process->serving = !slot.apart && static_cast<unsigned>(serving) < settings_.workers;
    slot.current = process;
    if (stopping_)
      for (const auto& lane : process->lanes) ::shutdown(lane.get(), SHUT_RDWR);
    changed_.notify_all();
  } else {
    ::kill(process->pid, SIGKILL);
  }
  return process;
}

bool WorkerPool::apartWanted(Clock::time_point now) {
  return apartJobs_ > 0 || clients_.anyApart(now);
}

bool WorkerPool::awaitApart() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return stopping_ || apartWanted(Clock::now()); });
  return !stopping_;
}

int WorkerPool::watchApart(Process& process) {
  int status = 0;
  bool closing = false;
  std::unique_lock lock(mu_);
  for (;;) {
    const pid_t ended = ::waitpid(process.pid, &status, WNOHANG);
    if (ended == process.pid || (ended < 0 && errno == ECHILD)) return status;
    // Idle, and no job is set apart any more (or the pool stops): its lanes
    // close, and it ends.
    if (!closing && process.busy == 0 && (stopping_ || !apartWanted(Clock::now()))) {
      closing = true;
      retire(process);
      for (const auto& lane : process.lanes) ::shutdown(lane.get(), SHUT_RDWR);
    }
    changed_.wait_for(lock, kApartWatch);
  }
}

void WorkerPool::supervise(Slot& slot) {
  for (;;) {
    if (slot.apart && !awaitApart()) return;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    const auto started = Clock::now();
    std::shared_ptr<Process> process = start(slot);
    if (!process) {
      std::unique_lock lock(mu_);
      changed_.wait_for(lock, kRespawnPause, [this] { return stopping_; });
      continue;
    }

    int status = 0;
    if (slot.apart) {
      status = watchApart(*process);
    } else {
      while (::waitpid(process->pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    bool stopping = false;
    unsigned failed = 0;
    bool hadJobs = false;
    bool wanted = true;
    {
      std::lock_guard lock(mu_);
      stopping = stopping_;
      failed = process->busy;
      hadJobs = process->placed > 0;
      wanted = !slot.apart || apartWanted(Clock::now());
      retire(*process);
      process->reaped = true;
      process->status = status;
      slot.current.reset();
      changed_.notify_all();
    }
    // The apart worker's planned end (no job set apart any more: its lanes
    // closed, it exits with 0) goes unsaid; its deaths are told like the
    // others'.
    const bool planned = slot.apart && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if ((!stopping && !planned) || failed > 0) {
      log(std::string(slot.apart ? "apart " : "") + "image worker " + std::to_string(process->pid) +
          " " + describeEnd(status) + ", " + std::to_string(failed) +
          (failed == 1 ? " job" : " jobs") + " failed" +
          (stopping || !wanted ? "" : "; starting another"));
    }
    // A worker that cannot start (dies at once, before any job came) is not
    // started again in a tight loop. One that a job ended is replaced at
    // once: a stream of crashing jobs must not leave slots empty (each of
    // those deaths took a request). Not so the apart worker: a worker's
    // start costs a third of a processor-second, so a client whose jobs
    // crash it would cost the others far more than its requests do; its
    // jobs wait instead.
    const auto pause = slot.apart && !planned ? kApartRespawnPause
                       : Clock::now() - started < kRespawnPause && !hadJobs
                           ? Clock::duration(kRespawnPause)
                           : Clock::duration::zero();
    if (pause > Clock::duration::zero()) {
      std::unique_lock lock(mu_);
      changed_.wait_for(lock, pause, [this] { return stopping_; });
    }
  }
}

void WorkerPool::retire(Process& process) {
  if (process.dead) return;
  process.dead = true;
  if (process.serving) {
    process.serving = false;
    for (const auto& s : slots_) {
      Process* spare = s->current.get();
      if (spare && !spare->dead && !spare->serving && !spare->apart) {
        spare->serving = true;
        break;
      }
    }
  }
  changed_.notify_all();
}

WorkerPool::Slot* WorkerPool::pick(Placement placement) {
  if (placement == Placement::kApart) {
    const Process* p = apart_->current.get();
    return p && !p->dead && p->busy == 0 ? apart_ : nullptr;
  }
  // The least busy worker; among equals the first, whose caches and heap
  // are the warmest when the pool is not full. A job that must run alone
  // takes an idle worker whole.
  const unsigned capacity =
      placement == Placement::kAlone ? 1u : static_cast<unsigned>(settings_.engine.jobs);
  Slot* best = nullptr;
  for (const auto& s : slots_) {
    const Process* p = s->current.get();
    if (!p || p->dead || !p->serving || p->alone || p->busy >= capacity) continue;
    if (!best || p->busy < best->current->busy) best = s.get();
    if (p->busy == 0) break;
  }
  return best;
}

JobOutcome WorkerPool::run(ImageJob job, std::string_view bytes,
                           const imaging::Cancellation* cancel, std::chrono::milliseconds timeout,
                           std::string_view client) {
  // The digest is taken only while some job is held back.
  std::optional<JobDigest> digest;
  bool check = false;
  bool apart = false;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    check = !quarantine_.empty(now);
    apart = clients_.apart(client, now);
  }
  if (check) {
    digest = digestOf(job, bytes);
    std::lock_guard lock(mu_);
    if (quarantine_.holds(*digest, Clock::now())) return failed(internalError());
  }

  // A job set apart is counted while the pool holds it: the apart worker
  // stays while any is, and no more than a few wait for it.
  struct ApartHold {
    WorkerPool& pool;
    bool held = false;
    ~ApartHold() {
      if (!held) return;
      std::lock_guard lock(pool.mu_);
      --pool.apartJobs_;
      pool.changed_.notify_all();
    }
  } hold{*this};
  if (apart) {
    std::lock_guard lock(mu_);
    if (apartJobs_ >= apartJobsKept(settings_.workers))
      return failed(operations::Failure(
          operations::Error{"Too many image jobs at once from this client", 503}));
    ++apartJobs_;
    hold.held = true;
    changed_.notify_all();
  }

  const Placement first = apart ? Placement::kApart : Placement::kShared;
  Outcome outcome = runOnce(job, bytes, cancel, timeout, first, client);
  // A worker that died with two jobs gives no sign of which one killed it:
  // each gets one more run, alone on a worker, so that a crash costs only
  // the request that caused it. A job set apart runs alone there already; it
  // runs again only when its worker died before it got the job.
  if (outcome.retry && !(cancel && cancel->cancelled()))
    outcome =
        runOnce(job, bytes, cancel, timeout, apart ? Placement::kApart : Placement::kAlone, client);
  if (outcome.crashedAlone) {
    if (!digest) digest = digestOf(job, bytes);
    {
      std::lock_guard lock(mu_);
      const auto now = Clock::now();
      quarantine_.add(*digest, now);
      clients_.crashed(client, now);
      changed_.notify_all();  // the apart worker may be wanted now
    }
    log("an image job ended its worker alone; the same job is answered with an internal error "
        "for " +
        std::to_string(kCrashTerm.count()) + " minutes without running");
  }
  return std::move(outcome.result);
}

WorkerPool::Outcome WorkerPool::runOnce(ImageJob& job, std::string_view bytes,
                                        const imaging::Cancellation* cancel,
                                        std::chrono::milliseconds timeout, Placement placement,
                                        std::string_view client) {
  std::shared_ptr<Process> process;
  std::size_t lane = 0;
  bool placedAlone = false;  // no other job was on the worker when this one came
  std::uint64_t placed = 0;  // this job's number among the worker's jobs
  {
    std::unique_lock lock(mu_);
    Slot* slot = nullptr;
    // A request cancelled already (or while it waits for a lane) starts no work.
    while (!(cancel && cancel->cancelled()) && !(slot = pick(placement))) {
      if (stopping_ && std::none_of(slots_.begin(), slots_.end(),
                                    [](const auto& s) { return s->current != nullptr; }))
        return {failed(internalError())};
      changed_.wait_for(lock, kPoll);
    }
    if (!slot) return {failed(imaging::Error(imaging::ErrCancelled))};
    process = slot->current;
    while (process->laneBusy[lane]) ++lane;
    process->laneBusy[lane] = true;
    placedAlone = process->busy == 0;
    ++process->busy;
    placed = ++process->placed;
    process->alone = placement != Placement::kShared;
    job.id = ++nextId_;
  }
  const int fd = process->lanes[lane].get();

  // Ends this job's worker (once), unless it is gone already.
  bool killed = false;
  const auto endWorker = [&] {
    std::lock_guard lock(mu_);
    if (!killed && !process->reaped) ::kill(process->pid, SIGKILL);
    killed = true;
  };
  // The lane broke: the worker is dead or dying. The job may run again if
  // it never got there or another job ran beside it (that one may have
  // been the cause). A job that had the worker to itself from its start
  // caused the death itself, unless the pool's time limit or a SIGKILL
  // (the kernel's out-of-memory killer, an operator) ended it: that is
  // known once the worker has been reaped, which the kill in endWorker
  // makes sure of.
  const auto died = [&](bool delivered, bool timedOut) -> Outcome {
    std::unique_lock lock(mu_);
    // Another job ran beside it at some time, whether or not it was still
    // there at the death (it may have done the harm and ended).
    const bool beside = process->busy > 1 || !placedAlone || process->placed != placed;
    retire(*process);
    Outcome o{failed(internalError()), !delivered || beside};
    if (delivered && !timedOut && !beside) {
      changed_.wait(lock, [&] { return process->reaped; });
      o.crashedAlone = !stopping_ && crashed(process->status);
    }
    return o;
  };

  if (!writeFrame(fd, FrameType::kJob, encodeJob(job, bytes))) {
    endWorker();
    return died(false, false);
  }
  const auto started = Clock::now();
  bool cancelSent = false;
  bool timedOut = false;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(kPoll.count()));
    if (ready < 0 && errno != EINTR) {
      endWorker();
      return died(true, timedOut);
    }
    if (ready > 0) {
      auto frame = readFrame(fd, kResultLimit);
      std::optional<JobResult> result;
      if (frame && frame->type == FrameType::kResult) result = decodeResult(frame->payload);
      if (!result || result->id != job.id) {  // dead, or not what a worker says
        endWorker();
        Outcome o = died(true, timedOut);
        if (timedOut) o.retry = false;  // its own time limit ended the worker
        return o;
      }
      std::lock_guard lock(mu_);
      process->engine = result->engine;
      process->laneBusy[lane] = false;
      --process->busy;
      process->alone = false;
      clients_.finished(client);
      changed_.notify_all();
      return {std::move(result->outcome)};
    }
    if (!cancelSent && cancel && cancel->cancelled()) {
      cancelSent = true;
      process->board.cell(lane).store(job.id, std::memory_order_relaxed);
    }
    if (!timedOut && timeout.count() > 0 && Clock::now() - started > timeout) {
      timedOut = true;
      endWorker();
      log("image worker " + std::to_string(process->pid) + " ran a job longer than " +
          std::to_string(timeout.count() / 1000) + " s; ending it");
    }
  }
}

imaging::MemStats WorkerPool::engineStats() const {
  std::lock_guard lock(mu_);
  imaging::MemStats sum;
  for (const auto& slot : slots_) {
    if (!slot->current) continue;
    const imaging::MemStats& e = slot->current->engine;
    sum.Mem += e.Mem;
    sum.MemHigh += e.MemHigh;
    sum.Allocs += e.Allocs;
    sum.Files += e.Files;
  }
  return sum;
}

pid_t WorkerPool::apartPid() const {
  std::lock_guard lock(mu_);
  const Process* p = apart_->current.get();
  return p && !p->dead ? p->pid : -1;
}

std::vector<pid_t> WorkerPool::pids() const {
  std::lock_guard lock(mu_);
  std::vector<pid_t> out;
  for (const auto& slot : slots_)
    if (slot->current && !slot->current->dead && slot->current->serving)
      out.push_back(slot->current->pid);
  return out;
}

bool WorkerPool::waitUntilFull(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [this] {
    for (const auto& slot : slots_)
      if (!slot->apart && (!slot->current || slot->current->dead)) return false;
    return true;
  });
}

int availableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return 1;
}

unsigned imageWorkerCount(int processors) {
  return static_cast<unsigned>(std::clamp(processors, 1, availableProcessors()));
}

}  // namespace tessarind::service
