#include "service/worker_pool.h"

#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include <tl/expected.hpp>

#include "imaging/vips.h"
#include "operations/file_descriptor.h"
#include "service/health.h"

extern char** environ;

namespace tessarind::service {
namespace {

using operations::FileDescriptor;
using Clock = std::chrono::steady_clock;

// How often a waiting job looks at its cancellation and its time limit.
constexpr std::chrono::milliseconds kPoll{25};
// The longest result a worker may send (an encoded image).
constexpr std::size_t kResultLimit = std::size_t{4} << 30;
// A worker that ends sooner after its start waits this long before the next.
constexpr std::chrono::seconds kRespawnPause{1};
// How long the pool's end waits for the jobs still in flight.
constexpr std::chrono::seconds kDrainLimit{30};
// The descriptor a worker finds its channel on.
constexpr int kChannelFd = 3;

std::atomic<WorkerPool*> installed{nullptr};

struct Spawned {
  pid_t pid = -1;
  FileDescriptor channel;
};

// Starts `program` in the worker role with one end of a new socket pair as
// descriptor 3 and nothing else of ours open. Call only from a thread that
// lives as long as the worker should: the parent-death signal follows it.
tl::expected<Spawned, std::string> spawn(const std::string& program) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return tl::unexpected(std::string("socketpair: ") + std::strerror(errno));
  FileDescriptor ours(ends[0]);
  FileDescriptor theirs(ends[1]);
  // A whole job (or result) of a few hundred kilobytes fits at once, so it
  // crosses without waiting on the reader in between.
  for (const int end : ends) {
    const int size = 4 << 20;
    ::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }

  // Everything the child needs is made before fork: it may only make
  // system calls, since other threads may hold locks it would inherit.
  const std::string prefix = std::string(kImageWorkerVariable) + "=";
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*e);
  env.push_back(prefix + std::to_string(kChannelFd));
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Shown as the executable's own name (ps, top), not as /proc/self/exe.
  std::string argv0 = program;
  if (char resolved[PATH_MAX]; ::realpath(program.c_str(), resolved)) argv0 = resolved;
  std::string path = program;
  char* argv[] = {argv0.data(), nullptr};
  const pid_t parent = ::getpid();
  const int channel = theirs.get();

  const pid_t pid = ::fork();
  if (pid < 0) return tl::unexpected(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(1);  // the service is already gone
    ::setpgid(0, 0);                      // out of the reach of a terminal's signals
    if (channel == kChannelFd) {
      ::fcntl(kChannelFd, F_SETFD, 0);
    } else if (::dup2(channel, kChannelFd) < 0) {
      _exit(1);
    }
    ::syscall(SYS_close_range, kChannelFd + 1, ~0U, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path.c_str(), argv, envp.data());
    _exit(127);
  }
  return Spawned{pid, std::move(ours)};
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

}  // namespace

struct WorkerPool::Pending {
  std::optional<operations::Expected<operations::Image>> result;
  std::condition_variable done;
  // Set when the worker died with this job: whether another job ran beside
  // it then (the crash may have been that one's).
  bool diedBeside = false;
};

struct WorkerPool::Slot {
  std::thread thread;
  std::mutex writeMu;  // one frame at a time on the channel
  // Under the pool's mutex:
  pid_t pid = -1;
  std::shared_ptr<FileDescriptor> channel;  // shared with the jobs writing to it
  bool up = false;
  unsigned busy = 0;
  bool alone = false;  // a job that must run alone holds the worker
  std::map<std::uint64_t, std::shared_ptr<Pending>> pending;
  imaging::MemStats engine;
};

WorkerPool::WorkerPool(Settings settings) : settings_(std::move(settings)) {
  if (settings_.workers == 0) settings_.workers = 1;
  if (settings_.engine.jobs < 1) settings_.engine.jobs = 1;
  for (unsigned i = 0; i < settings_.workers; ++i) slots_.push_back(std::make_unique<Slot>());
  for (auto& slot : slots_) slot->thread = std::thread([this, s = slot.get()] { supervise(*s); });
}

WorkerPool::~WorkerPool() {
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, kDrainLimit, [this] {
      for (const auto& slot : slots_)
        if (slot->busy > 0) return false;
      return true;
    });
    // A worker ends when its channel does.
    for (const auto& slot : slots_)
      if (slot->channel) ::shutdown(slot->channel->get(), SHUT_RDWR);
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

void WorkerPool::failJobs(Slot& slot, const std::string& why) {
  const bool beside = slot.pending.size() > 1;
  for (auto& [id, pending] : slot.pending) {
    pending->result = operations::Fail(operations::Failure::Plain(why));
    pending->diedBeside = beside;
    pending->done.notify_all();
  }
  slot.pending.clear();
  slot.busy = 0;
  slot.alone = false;
}

void WorkerPool::supervise(Slot& slot) {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
    }
    auto spawned = spawn(settings_.program);
    if (!spawned) {
      log("image worker could not start: " + spawned.error());
      std::unique_lock lock(mu_);
      changed_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; });
      continue;
    }
    const pid_t pid = spawned->pid;
    const auto spawnedAt = Clock::now();
    auto channel = std::make_shared<FileDescriptor>(std::move(spawned->channel));
    bool ok = writeFrame(channel->get(), FrameType::kSettings, encodeSettings(settings_.engine));
    if (ok) {
      std::lock_guard lock(mu_);
      slot.pid = pid;
      slot.channel = channel;
      slot.up = true;
      slot.engine = {};
      if (stopping_) ::shutdown(channel->get(), SHUT_RDWR);
      changed_.notify_all();
    }
    while (ok) {
      auto frame = readFrame(channel->get(), kResultLimit);
      if (!frame) break;
      std::optional<JobResult> result;
      if (frame->type == FrameType::kResult) result = decodeResult(frame->payload);
      if (!result) break;  // not what a worker says: end it
      std::lock_guard lock(mu_);
      slot.engine = result->engine;
      if (auto it = slot.pending.find(result->id); it != slot.pending.end()) {
        it->second->result = std::move(result->image);
        it->second->done.notify_all();
        slot.pending.erase(it);
        --slot.busy;
        slot.alone = false;
        changed_.notify_all();
      }
    }

    // The channel ended: the worker died, broke the protocol, or was told to
    // end. It has nothing more to say either way.
    bool stopping = false;
    {
      std::lock_guard lock(mu_);
      stopping = stopping_;
      slot.up = false;
      slot.channel.reset();
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::size_t failed = 0;
    {
      std::lock_guard lock(mu_);
      failed = slot.pending.size();
      failJobs(slot, "libvips internal error");
      slot.pid = -1;
      slot.engine = {};
      changed_.notify_all();
    }
    if (!stopping || failed > 0) {
      log("image worker " + std::to_string(pid) + " " + describeEnd(status) + ", " + std::to_string(failed) +
          (failed == 1 ? " job" : " jobs") + " failed" + (stopping ? "" : "; starting another"));
    }
    // A worker that cannot start (or dies at once) is not started again in
    // a tight loop.
    if (Clock::now() - spawnedAt < kRespawnPause) {
      std::unique_lock lock(mu_);
      changed_.wait_for(lock, kRespawnPause, [this] { return stopping_; });
    }
  }
}

WorkerPool::Slot* WorkerPool::pick(bool alone) {
  // The least busy worker; among equals the first, whose caches and heap
  // are the warmest when the pool is not full. A job that must run alone
  // takes an idle worker whole.
  Slot* best = nullptr;
  for (const auto& s : slots_) {
    if (!s->up || s->alone || s->busy >= (alone ? 1u : static_cast<unsigned>(settings_.engine.jobs))) continue;
    if (!best || s->busy < best->busy) best = s.get();
    if (s->busy == 0) break;
  }
  if (best && alone) best->alone = true;
  return best;
}

operations::Expected<operations::Image> WorkerPool::run(ImageJob job, std::string_view bytes,
                                                        const imaging::Cancellation* cancel,
                                                        std::chrono::milliseconds timeout) {
  Outcome first = runOnce(job, bytes, cancel, timeout, /*alone=*/false);
  // A worker that died with two jobs gives no sign of which one killed it:
  // each gets one more run, alone on a worker, so that a crash costs only
  // the request that caused it.
  if (first.diedBeside && !first.timedOut && !(cancel && cancel->cancelled()))
    return std::move(runOnce(job, bytes, cancel, timeout, /*alone=*/true).result);
  return std::move(first.result);
}

WorkerPool::Outcome WorkerPool::runOnce(ImageJob& job, std::string_view bytes, const imaging::Cancellation* cancel,
                                        std::chrono::milliseconds timeout, bool alone) {
  auto pending = std::make_shared<Pending>();
  Slot* slot = nullptr;
  std::shared_ptr<FileDescriptor> channel;
  {
    std::unique_lock lock(mu_);
    while (!(slot = pick(alone))) {
      if (cancel && cancel->cancelled()) return {operations::Fail(imaging::Error(imaging::ErrCancelled))};
      if (stopping_ && std::none_of(slots_.begin(), slots_.end(), [](const auto& s) { return s->up; }))
        return {operations::Fail(operations::Failure::Plain("libvips internal error"))};
      changed_.wait_for(lock, kPoll);
    }
    job.id = ++nextId_;
    ++slot->busy;
    slot->pending.emplace(job.id, pending);
    channel = slot->channel;
  }
  bool undelivered = false;
  {
    const WireWriter payload = encodeJob(job, bytes);
    std::lock_guard write(slot->writeMu);
    // A broken channel means a dead worker: its supervisor fails the job,
    // which never reached it and so may run again.
    undelivered = !writeFrame(channel->get(), FrameType::kJob, payload);
  }

  const auto started = Clock::now();
  bool cancelSent = false;
  bool timedOut = false;
  std::unique_lock lock(mu_);
  while (!pending->result) {
    pending->done.wait_for(lock, kPoll);
    if (pending->result) break;
    if (!cancelSent && cancel && cancel->cancelled()) {
      cancelSent = true;
      lock.unlock();
      WireWriter payload;
      payload.u64(job.id);
      {
        std::lock_guard write(slot->writeMu);
        (void)writeFrame(channel->get(), FrameType::kCancel, payload);
      }
      lock.lock();
      continue;
    }
    if (!timedOut && timeout.count() > 0 && Clock::now() - started > timeout) {
      timedOut = true;
      // Still the worker the job went to (its channel is the same): end it.
      if (slot->channel == channel && slot->pid > 0) {
        const pid_t pid = slot->pid;
        ::kill(pid, SIGKILL);
        lock.unlock();
        log("image worker " + std::to_string(pid) + " ran a job longer than " +
            std::to_string(timeout.count() / 1000) + " s; ending it");
        lock.lock();
      }
    }
  }
  return {std::move(*pending->result), pending->diedBeside || undelivered, timedOut};
}

imaging::MemStats WorkerPool::engineStats() const {
  std::lock_guard lock(mu_);
  imaging::MemStats sum;
  for (const auto& slot : slots_) {
    sum.Mem += slot->engine.Mem;
    sum.MemHigh += slot->engine.MemHigh;
    sum.Allocs += slot->engine.Allocs;
    sum.Files += slot->engine.Files;
  }
  return sum;
}

std::vector<pid_t> WorkerPool::pids() const {
  std::lock_guard lock(mu_);
  std::vector<pid_t> out;
  for (const auto& slot : slots_)
    if (slot->up) out.push_back(slot->pid);
  return out;
}

bool WorkerPool::waitUntilFull(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [this] {
    for (const auto& slot : slots_)
      if (!slot->up) return false;
    return true;
  });
}

unsigned imageWorkerCount() {
  int available = 1;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) available = std::max(1, CPU_COUNT(&set));
  return static_cast<unsigned>(std::clamp(ProcessorCount(), 1, available));
}

void SetImageWorkers(WorkerPool* pool) { installed.store(pool); }
WorkerPool* ImageWorkers() { return installed.load(); }

imaging::MemStats engineMemStats() {
  if (const WorkerPool* pool = ImageWorkers()) return pool->engineStats();
  return imaging::ReadMemStats();
}

}  // namespace tessarind::service
