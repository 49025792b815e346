#include "service/image_worker.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "imaging/errors.h"
#include "imaging/vips.h"
#include "operations/query.h"
#include "service/image_job.h"
#include "service/startup.h"

namespace tessarind::service {
namespace {

// The longest frame the service sends: a job carries a whole source image.
constexpr std::size_t kJobLimit = std::size_t{4} << 30;

// Runs a test hook named in the job's query; returns to run the job as usual
// (after "sleep") or not at all.
void runTestHook(const ImageJob& job) {
  const auto query = operations::ParseQuery(job.query);
  const auto it = query.find("worker-test-hook");
  if (it == query.end() || it->second.empty()) return;
  const std::string& action = it->second.front();
  if (action == "segv") {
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
  Worker(int channel, const WorkerSettings& s) : channel_(channel) {
    const char* hooks = std::getenv(kWorkerTestHooksVariable);
    testHooks_ = hooks && std::string_view(hooks) == "1";
    for (std::int64_t i = 0; i < std::max<std::int64_t>(1, s.jobs); ++i) threads_.emplace_back([this] { runJobs(); });
  }

  // Reads frames until the channel ends, then ends the process.
  [[noreturn]] void serve() {
    while (auto frame = readFrame(channel_, kJobLimit)) {
      if (frame->type == FrameType::kJob) {
        auto received = decodeJob(frame->payload);
        if (!received) break;
        std::lock_guard lock(mu_);
        cancels_[received->job.id] = std::make_shared<imaging::Cancellation>();
        queue_.push_back(std::move(*received));
        cv_.notify_one();
      } else if (frame->type == FrameType::kCancel) {
        WireReader r(frame->payload);
        const std::uint64_t id = r.u64();
        std::lock_guard lock(mu_);
        if (auto it = cancels_.find(id); it != cancels_.end()) it->second->cancel();
      } else {
        break;
      }
    }
    // The service is gone or done with this worker: whatever runs now has
    // nobody to answer to.
    _exit(0);
  }

 private:
  // Runs a job beside the others. libvips keeps one error buffer per
  // process: a job that failed while another ran may carry that one's text,
  // or have lost its own to it. Such a failure is run again alone, with the
  // buffer emptied first, so that its text is its own. A client error and a
  // cancellation carry no libvips text and stand as they are.
  operations::Expected<operations::Image> run(const ImageJob& job, const std::shared_ptr<const std::string>& bytes,
                                              const imaging::Cancellation* cancel) {
    bool overlapped = false;
    std::uint64_t startsBefore = 0;
    gate_.enterShared();
    {
      std::lock_guard lock(mu_);
      if (running_ > 0) {
        ++startsBeside_;
        overlapped = true;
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
    if (result || !overlapped || result.error().error() || result.error().Is(imaging::ErrCancelled)) return result;

    gate_.enterAlone();
    imaging::DiscardVipsError();
    result = runImageJob(job, bytes, cancel);
    gate_.leaveAlone();
    return result;
  }

  void runJobs() {
    for (;;) {
      ReceivedJob received;
      std::shared_ptr<imaging::Cancellation> cancel;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return !queue_.empty(); });
        received = std::move(queue_.front());
        queue_.pop_front();
        cancel = cancels_[received.job.id];
      }
      if (testHooks_) runTestHook(received.job);
      JobResult result;
      result.id = received.job.id;
      result.image = run(received.job, std::make_shared<const std::string>(std::move(received.bytes)), cancel.get());
      result.engine = imaging::ReadMemStats();
      {
        std::lock_guard lock(mu_);
        cancels_.erase(result.id);
      }
      const WireWriter payload = encodeResult(result);
      std::lock_guard write(writeMu_);
      if (!writeFrame(channel_, FrameType::kResult, payload)) _exit(0);
    }
  }

  int channel_;
  bool testHooks_ = false;
  Gate gate_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ReceivedJob> queue_;
  std::map<std::uint64_t, std::shared_ptr<imaging::Cancellation>> cancels_;
  int running_ = 0;                // jobs running now
  std::uint64_t startsBeside_ = 0;  // jobs started while another ran
  std::mutex writeMu_;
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
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || fd < 0) return std::nullopt;
  return fd;
}

void RunImageWorker(int channel) {
  // The service decides when a worker ends: a terminal's or a service
  // manager's signal to the whole group must not cut jobs short during a
  // graceful shutdown. The channel's end (or the service's death) ends it.
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGTERM, SIG_IGN);
  std::signal(SIGPIPE, SIG_IGN);
  ::unsetenv(kImageWorkerVariable);

  const auto first = readFrame(channel, 1 << 20);
  if (!first || first->type != FrameType::kSettings) _exit(2);
  const auto settings = decodeSettings(first->payload);
  if (!settings) _exit(2);

  keepRequestMemory();
  imaging::Configure(settings->concurrency, settings->cacheSize, settings->cacheMem);
  imaging::Startup();
  if (settings->memoryRelease > 0) memoryRelease(settings->memoryRelease);

  static Worker worker(channel, *settings);  // lives until the process ends
  worker.serve();
}

}  // namespace tessarind::service
