#include "worker/image_worker.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "imaging/errors.h"
#include "imaging/vips.h"
#include "operations/query.h"
#include "operations/request_options.h"
#include "worker/cancel_board.h"
#include "worker/image_job.h"
#include "worker/process_memory.h"

namespace tessarind::worker {
namespace {

// The longest frame the service sends: a job carries a whole source image.
constexpr std::size_t kJobLimit = std::size_t{4} << 30;

#ifdef TESSARIND_TEST_HOOKS
// Runs a test hook named in the job's query; returns to run the job as usual
// (after "sleep") or not at all.
void runTestHook(const ImageJob& job) {
  const auto query = operations::ParseQuery(job.query);
  const auto it = query.find("worker-test-hook");
  if (it == query.end() || it->second.empty()) return;
  const std::string& action = it->second.front();
  // "segv-jxl": as an encoder that crashes on what it is given, only when
  // Accept negotiates JPEG XL.
  if (action == "segv" ||
      (action == "segv-jxl" && operations::determineAcceptMimeType(job.accept) == "jxl")) {
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
  } else if (action == "abort") {
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
  } else if (action == "kill") {
    std::raise(SIGKILL);
  } else if (action == "exit") {
    _exit(3);
  } else if (action == "hang") {
    for (;;) pause();
  } else if (action == "sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}
#endif

// Lets jobs run side by side, or one job alone once the others have ended
// (new ones wait meanwhile).
class Gate {
 public:
  void enterShared() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !alone_ && waitingAlone_ == 0; });
    ++active_;
  }
  void leaveShared() {
    std::lock_guard lock(mu_);
    --active_;
    cv_.notify_all();
  }
  void enterAlone() {
    std::unique_lock lock(mu_);
    ++waitingAlone_;
    cv_.wait(lock, [this] { return !alone_ && active_ == 0; });
    --waitingAlone_;
    alone_ = true;
  }
  void leaveAlone() {
    std::lock_guard lock(mu_);
    alone_ = false;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;
  int waitingAlone_ = 0;
  bool alone_ = false;
};

class Worker {
 public:
  Worker(int firstLane, std::int64_t lanes, CancelBoard board)
      : firstLane_(firstLane), lanes_(lanes), board_(std::move(board)) {
#ifdef TESSARIND_TEST_HOOKS
    const char* hooks = std::getenv(kWorkerTestHooksVariable);
    testHooks_ = hooks && std::string_view(hooks) == "1";
#endif
  }

  // Serves every lane, each on a thread of its own; never returns.
  [[noreturn]] void serve() {
    for (std::int64_t i = 1; i < lanes_; ++i) threads_.emplace_back([this, i] { serveLane(i); });
    serveLane(0);
  }

 private:
  // Runs the jobs of one lane one after another. The end of the lane (the
  // service is gone or done with this worker) ends the process: whatever
  // runs now has nobody to answer to.
  [[noreturn]] void serveLane(std::int64_t lane) {
    const int fd = firstLane_ + static_cast<int>(lane);
    for (;;) {
      auto frame = readFrame(fd, kJobLimit);
      if (!frame || frame->type != FrameType::kJob) _exit(0);
      auto received = decodeJob(frame->payload);
      frame.reset();
      if (!received) _exit(0);
#ifdef TESSARIND_TEST_HOOKS
      if (testHooks_) runTestHook(received->job);
#endif
      const imaging::Cancellation cancel(&board_.cell(static_cast<std::size_t>(lane)),
                                         received->job.id);
      JobResult result;
      result.id = received->job.id;
      result.outcome = run(
          received->job, std::make_shared<const std::string>(std::move(received->bytes)), &cancel);
      result.engine = imaging::ReadMemStats();
      if (!writeFrame(fd, FrameType::kResult, encodeResult(result))) _exit(0);
    }
  }

  // Runs a job beside the others. libvips keeps one error buffer per
  // process, and a job that succeeds may leave text in it (a decoder's
  // warning, a field looked up and not found). A job that starts with none
  // running empties it first; one that starts beside another cannot without
  // wiping that one's text. A job that failed while another ran may carry
  // that one's text, or have lost its own to it: such a failure is run again
  // alone, with the buffer emptied first, so that its text is its own. A
  // client error and a cancellation carry no libvips text and stand as they
  // are.
  JobOutcome run(const ImageJob& job, const std::shared_ptr<const std::string>& bytes,
                 const imaging::Cancellation* cancel) {
    bool overlapped = false;
    std::uint64_t startsBefore = 0;
    gate_.enterShared();
    {
      std::lock_guard lock(mu_);
      if (running_ > 0) {
        ++startsBeside_;
        overlapped = true;
      } else {
        imaging::DiscardVipsError();
      }
      ++running_;
      startsBefore = startsBeside_;
    }
    auto result = runImageJob(job, bytes, cancel);
    {
      std::lock_guard lock(mu_);
      if (startsBeside_ != startsBefore) overlapped = true;
      --running_;
    }
    gate_.leaveShared();
    const auto& image = result.image;
    if (image || !overlapped || image.error().error() || image.error().Is(imaging::ErrCancelled))
      return result;

    gate_.enterAlone();
    imaging::DiscardVipsError();
    result = runImageJob(job, bytes, cancel);
    gate_.leaveAlone();
    return result;
  }

  int firstLane_;
  std::int64_t lanes_;
  CancelBoard board_;
#ifdef TESSARIND_TEST_HOOKS
  bool testHooks_ = false;
#endif
  Gate gate_;
  std::mutex mu_;
  int running_ = 0;                   // jobs running now
  std::uint64_t startsBeside_ = 0;    // jobs started while another ran
  std::vector<std::thread> threads_;  // never joined: the process ends with _exit
};

}  // namespace

WireWriter encodeSettings(const WorkerSettings& s) {
  WireWriter w;
  w.i64(s.concurrency).i64(s.cacheSize).i64(s.cacheMem).i64(s.memoryRelease).i64(s.jobs);
  return w;
}

std::optional<WorkerSettings> decodeSettings(std::string_view payload) {
  WireReader r(payload);
  WorkerSettings s;
  s.concurrency = r.i64();
  s.cacheSize = r.i64();
  s.cacheMem = r.i64();
  s.memoryRelease = r.i64();
  s.jobs = r.i64();
  if (!r.done()) return std::nullopt;
  return s;
}

std::optional<int> imageWorkerChannel() {
  const char* value = std::getenv(kImageWorkerVariable);
  if (!value) return std::nullopt;
  const std::string_view text(value);
  int fd = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || fd < 0)
    return std::nullopt;
  return fd;
}

void RunImageWorker(int firstLane, DebugLog log) {
  // The service decides when a worker ends: a terminal's or a service
  // manager's signal to the whole group must not cut jobs short during a
  // graceful shutdown. The lanes' end (or the service's death) ends it.
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  ::unsetenv(kImageWorkerVariable);

  const auto first = readFrame(firstLane, 1 << 20);
  if (!first || first->type != FrameType::kSettings) _exit(2);
  const auto settings = decodeSettings(first->payload);
  if (!settings || settings->jobs < 1 || settings->jobs > 64) _exit(2);
  auto board = CancelBoard::Open(firstLane + static_cast<int>(settings->jobs),
                                 static_cast<std::size_t>(settings->jobs));
  if (!board) _exit(2);

  keepRequestMemory();
  // One heap per lane: a worker's threads are its lanes and libvips's, and
  // every further heap keeps its own free top. Measured with
  // bench/memory_return.sh (8 workers, summed resident / anonymous MB after
  // the burst and after the mix, each after one 30 s interval idle): heaps
  // as glibc makes them 703/385 and 848/529, two 563/243 and 576/255, at the
  // same rate.
  if (const char* tunables = std::getenv("GLIBC_TUNABLES");
      !tunables || !std::strstr(tunables, "glibc.malloc."))
    mallopt(M_ARENA_MAX, static_cast<int>(settings->jobs));
  imaging::Configure(settings->concurrency, settings->cacheSize, settings->cacheMem);
  imaging::Startup();
  // Lives as long as the process: this function never returns.
  std::unique_ptr<MemoryRelease> release;
  if (settings->memoryRelease > 0) release = memoryRelease(settings->memoryRelease, std::move(log));

  static Worker worker(firstLane, settings->jobs,
                       std::move(*board));  // lives until the process ends
  worker.serve();
}

}  // namespace tessarind::worker
