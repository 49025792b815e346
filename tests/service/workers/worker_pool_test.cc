// The image worker processes: the channel's encodings, a pool of real
// workers (this project's executable in its worker role) driven directly,
// and the service binary with its pool seen from outside: crashes, a stuck
// job, a graceful stop, a killed service, error texts under load, metrics.

#include "service/workers/worker_pool.h"

#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "operations/request_options.h"

#include "imaging/source.h"
#include "operations/operations.h"
#include "operations/params.h"
#include "operations/query.h"
#include "service/application/image_controller.h"
#include "support/child_process.h"
#include "support/fixtures.h"
#include "support/http_client.h"
#include "support/tls_files.h"
#include "worker/image_job.h"
#include "worker/worker_channel.h"

namespace tessarind::service {
namespace {

using operations::prepareOptions;
using worker::decodeFailure;
using worker::decodeJob;
using worker::encodeFailure;
using worker::encodeJob;
using worker::FrameType;
using worker::ImageJob;
using worker::kWorkerTestHooksVariable;
using worker::readFrame;
using worker::WireReader;
using worker::WireWriter;
using worker::writeFrame;

using namespace std::chrono_literals;
using operations::Error;
using operations::Failure;

using testing::Jpeg;

// ---- encodings ----

TEST(WorkerChannelTest, FailuresKeepTheirIdentity) {
  const imaging::Error wrapped = imaging::WrapError(
      imaging::ErrEncode, "cannot encode image as webp", imaging::Error(imaging::ErrCancelled));
  const Failure cases[] = {
      Error{"Image resolution is too big", 422},
      Failure(wrapped),
      Failure(imaging::Error(imaging::ErrResolutionTooBig)),
      Failure(operations::ErrImageSizeExceeded).Wrap("unable to read"),
      Failure::Plain("libvips internal error"),
  };
  for (const Failure& f : cases) {
    SCOPED_TRACE(f.message());
    WireWriter w;
    encodeFailure(w, f);
    std::string payload;
    for (auto piece : w.pieces()) payload += piece;
    WireReader r(payload);
    const Failure back = decodeFailure(r);
    EXPECT_TRUE(r.done());
    EXPECT_EQ(back.message(), f.message());
    EXPECT_EQ(back.code(), f.code());
    EXPECT_EQ(back.cause(), f.cause());
    ASSERT_EQ(back.error() != nullptr, f.error() != nullptr);
    if (f.error()) {
      EXPECT_EQ(*back.error(), *f.error());
    }
  }
  // An engine error is still recognised by what it wraps.
  WireWriter w;
  encodeFailure(w, Failure(wrapped));
  std::string payload;
  for (auto piece : w.pieces()) payload += piece;
  WireReader r(payload);
  EXPECT_TRUE(decodeFailure(r).Is(imaging::ErrCancelled));
}

TEST(WorkerChannelTest, JobsCrossWholeOrNotAtAll) {
  ImageJob job;
  job.id = 7;
  job.operation = "resize";
  job.query = "width=30&type=auto";
  job.accept = "image/webp";
  job.maxAllowedPixels = 18.5;
  job.concurrency = 3;
  job.overlays.route = operations::Fail(Failure(Error{"no overlay", 404}));
  job.overlays.steps = {std::nullopt, std::string("logo"),
                        operations::Fail(Failure::Plain("unreachable"))};
  const std::string bytes(100000, 'x');  // large enough to be sent from where it lies
  const WireWriter w = encodeJob(job, bytes);
  std::string payload;
  for (auto piece : w.pieces()) payload += piece;

  const auto back = decodeJob(payload);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->job.id, 7u);
  EXPECT_EQ(back->job.operation, "resize");
  EXPECT_EQ(back->job.query, job.query);
  EXPECT_EQ(back->job.accept, job.accept);
  EXPECT_EQ(back->job.maxAllowedPixels, 18.5);
  EXPECT_EQ(back->job.concurrency, 3);
  ASSERT_TRUE(back->job.overlays.route && !*back->job.overlays.route);
  EXPECT_EQ(back->job.overlays.route->error().error()->Code, 404);
  const auto& steps = back->job.overlays.steps;
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_FALSE(steps[0]);
  ASSERT_TRUE(steps[1] && *steps[1]);
  EXPECT_EQ(**steps[1], "logo");
  ASSERT_TRUE(steps[2] && !*steps[2]);
  EXPECT_EQ(steps[2]->error().message(), "unreachable");
  EXPECT_EQ(back->bytes, bytes);
  // Every cut of the payload, and one byte more, is refused.
  for (std::size_t cut : {std::size_t{0}, std::size_t{8}, payload.size() / 2, payload.size() - 1})
    EXPECT_FALSE(decodeJob(payload.substr(0, cut))) << cut;
  EXPECT_FALSE(decodeJob(payload + "x"));
}

TEST(WorkerChannelTest, FramesCrossASocketInPieces) {
  int ends[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
  const std::string big(3 << 20, 'b');  // beyond the socket's buffer: written while read
  std::thread writer([&] {
    WireWriter w;
    w.u64(1).bytes("small").bytes(big).f64(0.5);
    EXPECT_TRUE(writeFrame(ends[0], FrameType::kResult, w));
  });
  const auto frame = readFrame(ends[1], 8 << 20);
  writer.join();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->type, FrameType::kResult);
  WireReader r(frame->payload);
  EXPECT_EQ(r.u64(), 1u);
  EXPECT_EQ(r.bytes(), "small");
  EXPECT_EQ(r.bytes(), big);
  EXPECT_EQ(r.f64(), 0.5);
  EXPECT_TRUE(r.done());

  // A frame above the reader's limit is refused, and so is a cut one.
  WireWriter w;
  w.bytes(std::string(1000, 'c'));
  ASSERT_TRUE(writeFrame(ends[0], FrameType::kResult, w));
  EXPECT_FALSE(readFrame(ends[1], 100));
  close(ends[0]);
  close(ends[1]);
}

// ---- a pool of real workers ----

class PoolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv(kWorkerTestHooksVariable, "1", 1); }

  void StartPool(unsigned workers, std::chrono::steady_clock::duration crashWindow = kCrashWindow) {
    WorkerPool::Settings s;
    s.program = TESSARIND_PROGRAM;
    s.workers = workers;
    s.crashWindow = crashWindow;
    s.engine.jobs = kJobsPerWorker;
    s.log = [this](std::string_view m) {
      std::lock_guard lock(mu_);
      log_ += std::string(m) + "\n";
      logged_.notify_all();
    };
    pool_ = std::make_unique<WorkerPool>(std::move(s));
    ASSERT_TRUE(pool_->waitUntilFull(60s));
  }
  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // Waits up to a minute for `text` in the log: the pool writes a worker's
  // death once it has reaped it, which may come after the failed job's reply.
  bool Logged(const std::string& text) {
    std::unique_lock lock(mu_);
    return logged_.wait_for(lock, 60s, [&] { return log_.find(text) != std::string::npos; });
  }
  operations::Expected<operations::Image> Run(const std::string& op, const std::string& query,
                                              const std::string& bytes,
                                              const imaging::Cancellation* cancel = nullptr,
                                              std::chrono::milliseconds timeout = 0ms) {
    ImageJob job;
    job.operation = op;
    job.query = query;
    job.maxAllowedPixels = 18;
    return pool_->run(job, bytes, cancel, timeout).image;
  }
  // A resize job from the client at `address`.
  operations::Expected<operations::Image> RunFrom(const std::string& address,
                                                  const std::string& query,
                                                  const std::string& bytes) {
    ImageJob job;
    job.operation = "resize";
    job.query = query;
    job.maxAllowedPixels = 18;
    return pool_->run(job, bytes, nullptr, 0ms, address).image;
  }
  // Waits up to a minute until the worker of the jobs set apart is up, or
  // (`up` false) gone; its pid, or -1.
  pid_t WaitForApart(bool up) {
    for (int i = 0; i < 1200; ++i) {
      const pid_t pid = pool_->apartPid();
      if ((pid != -1) == up) return pid;
      std::this_thread::sleep_for(50ms);
    }
    return pool_->apartPid();
  }
  // The same operation run in this process.
  static operations::Expected<operations::Image> RunHere(operations::Operation op,
                                                         const std::string& query,
                                                         const std::string& bytes) {
    auto source = imaging::NewSource(bytes);
    if (!source) return operations::Fail(source.error());
    auto prepared = prepareOptions(query, "", *source, 18);
    if (!prepared) return operations::Fail(prepared.error());
    auto result = op(*source, std::move(prepared->options));
    source->Close();
    return result;
  }
  bool BackToFull(std::size_t workers) {
    for (int i = 0; i < 1200; ++i) {  // up to a minute
      if (pool_->pids().size() == workers) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  std::mutex mu_;
  std::condition_variable logged_;
  std::string log_;
  std::unique_ptr<WorkerPool> pool_;
};

TEST_F(PoolTest, WorkersAnswerAsTheEngineDoesHere) {
  StartPool(2);
  const std::string jpeg = Jpeg(120, 90);
  struct Case {
    operations::Operation op;
    std::string name, query;
  } const kCases[] = {
      {operations::Resize, "resize", "width=40&type=png"},
      {operations::Pipeline, "pipeline",
       "operations=%5B%7B%22operation%22%3A%22crop%22%2C%22params%22%3A%7B%22width%22%3A30%7D%7D%"
       "5D"},
      {operations::Info, "info", ""},
      {operations::Extract, "extract",
       "top=80&left=100&areawidth=50&areaheight=50"},                    // fails in libvips
      {operations::Resize, "resize", "width=40&quality=150&type=jpeg"},  // fails in the saver
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name + "?" + c.query);
    const auto there = Run(c.name, c.query, jpeg);
    const auto here = RunHere(c.op, c.query, jpeg);
    ASSERT_EQ(there.has_value(), here.has_value());
    if (here) {
      EXPECT_EQ(there->Body, here->Body);
      EXPECT_EQ(there->Mime, here->Mime);
      EXPECT_EQ(there->Width, here->Width);
      EXPECT_EQ(there->Height, here->Height);
    } else {
      EXPECT_EQ(there.error().message(), here.error().message());
      EXPECT_EQ(there.error().code(), here.error().code());
    }
  }
  // The libvips figures come back with the replies.
  EXPECT_GT(pool_->engineStats().MemHigh, 0);
}

// A worker that dies in the middle of a job fails that job alone, with the
// engine's internal error; the jobs beside it succeed (one that shared the
// dying worker runs again), the death is logged and the pool is full again.
TEST_F(PoolTest, AWorkerDeathCostsOnlyItsJob) {
  StartPool(2);
  const std::string jpeg = Jpeg(200, 150);
  struct Case {
    std::string hook, logged;
  } const kCases[] = {
      {"segv", "killed by signal 11 (Segmentation fault)"},
      {"kill", "killed by signal 9 (Killed)"},
      {"abort", "killed by signal 6 (Aborted)"},
      {"exit", "exited with status 3"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.hook);
    const auto before = pool_->pids();
    std::vector<std::future<operations::Expected<operations::Image>>> others;
    for (int i = 0; i < 5; ++i)
      others.push_back(
          std::async(std::launch::async, [&] { return Run("resize", "width=50&type=png", jpeg); }));
    const auto failed = Run("resize", "width=50&worker-test-hook=" + c.hook, jpeg);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "libvips internal error");
    EXPECT_FALSE(failed.error().error());
    for (auto& f : others) EXPECT_TRUE(f.get()) << "a job beside the crash failed";
    EXPECT_TRUE(Logged(c.logged)) << log();
    ASSERT_TRUE(BackToFull(2));
    EXPECT_NE(pool_->pids(), before);
    EXPECT_TRUE(Run("resize", "width=50", jpeg));
  }
}

// A job that ended its worker alone is answered with the same internal
// error without running again: no further worker dies of it. A death by the
// pool's time limit or by SIGKILL is no sign of the job's fault: that job
// runs again. Either way the spare has taken the dead worker's place by the
// time the failure comes back, so the pool is never a worker short.
TEST_F(PoolTest, AJobThatEndedItsWorkerAloneIsHeldBack) {
  StartPool(1);
  const std::string jpeg = Jpeg();
  struct Case {
    std::string query;
    std::chrono::milliseconds timeout;
    bool held;
  } const kCases[] = {
      {"width=50&worker-test-hook=segv", 0ms, true}, {"width=50&worker-test-hook=abort", 0ms, true},
      {"width=50&worker-test-hook=exit", 0ms, true}, {"width=50&worker-test-hook=kill", 0ms, false},
      {"width=50&worker-test-hook=hang", 1s, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    ASSERT_TRUE(pool_->waitUntilFull(60s));
    const auto before = pool_->pids();
    ASSERT_EQ(before.size(), 1u);
    const auto first = Run("resize", c.query, jpeg, nullptr, c.timeout);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), "libvips internal error");
    const auto after = pool_->pids();
    EXPECT_EQ(after.size(), 1u);
    EXPECT_NE(after, before);

    ASSERT_TRUE(pool_->waitUntilFull(60s));
    const auto second = Run("resize", c.query, jpeg, nullptr, c.timeout);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), "libvips internal error");
    EXPECT_FALSE(second.error().error());
    EXPECT_EQ(pool_->pids() == after, c.held);
  }
  // What is held back is that query with those bytes: other bytes run.
  ASSERT_TRUE(pool_->waitUntilFull(60s));
  const auto before = pool_->pids();
  EXPECT_FALSE(Run("resize", "width=50&worker-test-hook=segv", Jpeg(64, 48, 3, "", 1)));
  EXPECT_NE(pool_->pids(), before);
  EXPECT_TRUE(Run("resize", "width=50", jpeg));
}

// The quarantine knows a job by what it decodes to. A crash that Accept
// caused through an "auto" type, however the type was written, holds back
// that Accept alone: another client's request for the same bytes and query
// with another Accept runs. The crashing job with an unknown parameter more
// is held back without another death.
TEST_F(PoolTest, AHeldJobIsKnownByWhatItDecodesTo) {
  StartPool(1);
  const std::string jpeg = Jpeg();
  const auto run = [&](const std::string& op, const std::string& query, const std::string& accept) {
    ImageJob job;
    job.operation = op;
    job.query = query;
    job.accept = accept;
    job.maxAllowedPixels = 18;
    return pool_->run(job, jpeg, nullptr, 0ms).image;
  };
  // A step's type written as the JSON escape \u0061uto.
  const std::string step =
      "operations=%5B%7B%22operation%22%3A%22resize%22%2C%22params%22%3A%7B%22"
      "width%22%3A52%2C%22type%22%3A%22%5Cu0061uto%22%7D%7D%5D";
  const struct {
    std::string op, query;
  } kCases[] = {
      {"resize", "width=50&type=%61uto"},
      {"resize", "width=51&type=auto"},
      {"pipeline", step},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    const std::string query = c.query + "&worker-test-hook=segv-jxl";
    ASSERT_TRUE(pool_->waitUntilFull(60s));
    const auto before = pool_->pids();
    const auto crashed = run(c.op, query, "image/jxl");
    ASSERT_FALSE(crashed);
    EXPECT_EQ(crashed.error().message(), "libvips internal error");
    ASSERT_NE(pool_->pids(), before);

    ASSERT_TRUE(pool_->waitUntilFull(60s));
    const auto after = pool_->pids();
    const auto other = run(c.op, query, "image/webp");
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_EQ(other->Mime, "image/webp");
    const auto held = run(c.op, query + "&unknown=1", "image/jxl");
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().message(), "libvips internal error");
    EXPECT_EQ(pool_->pids(), after) << "no worker more died";
  }
}

TEST_F(PoolTest, AJobPastItsTimeLimitEndsItsWorker) {
  StartPool(1);
  const auto started = std::chrono::steady_clock::now();
  const auto stuck = Run("resize", "width=50&worker-test-hook=hang", Jpeg(), nullptr, 1s);
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message(), "libvips internal error");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1min);  // only a job never ended
  EXPECT_TRUE(Logged("ran a job longer than 1 s; ending it")) << log();
  ASSERT_TRUE(BackToFull(1));
  EXPECT_TRUE(Run("resize", "width=50", Jpeg()));
}

// The bytes that the Unix sockets of this process have sent and their peer
// has yet to read, by descriptor.
std::map<int, int> UnreadBySocket() {
  std::map<int, int> unread;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    int domain = 0;
    socklen_t len = sizeof domain;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) continue;
    int n = 0;
    if (::ioctl(fd, SIOCOUTQ, &n) == 0) unread[fd] = n;
  }
  return unread;
}

// Waits up to a minute until `n` sockets hold more unread bytes than they
// did `before`: the lanes of a stopped worker, each with a job sent on it.
bool JobsWaitInLanes(const std::map<int, int>& before, int n) {
  for (int i = 0; i < 6000; ++i) {
    int grown = 0;
    for (const auto& [fd, unread] : UnreadBySocket()) {
      const auto was = before.find(fd);
      if (unread > (was == before.end() ? 0 : was->second)) ++grown;
    }
    if (grown >= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Lets a stopped process go on when it goes out of scope.
struct Resume {
  pid_t pid;
  ~Resume() { ::kill(pid, SIGCONT); }
};

TEST_F(PoolTest, CancellationReachesTheWorker) {
  StartPool(1);
  const auto workers = pool_->pids();
  ASSERT_EQ(workers.size(), 1u);
  const pid_t worker = workers[0];
  using Result = operations::Expected<operations::Image>;
  {
    // The job reaches the (stopped) worker and is cancelled there before it
    // starts: once the worker goes on, the hook keeps the job from starting
    // for a second, and the engine then stops at its first check.
    imaging::Cancellation cancel;
    std::future<Result> job;
    Resume resume{worker};
    ASSERT_EQ(::kill(worker, SIGSTOP), 0);
    const auto before = UnreadBySocket();
    job = std::async(std::launch::async, [&] {
      return Run("resize", "width=50&worker-test-hook=sleep", Jpeg(), &cancel);
    });
    ASSERT_TRUE(JobsWaitInLanes(before, 1));
    cancel.cancel();
    ::kill(worker, SIGCONT);
    ASSERT_EQ(job.wait_for(60s), std::future_status::ready);
    const auto r = job.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(imaging::ErrCancelled)) << r.error().message();
  }
  {
    // One job more than the (stopped) worker has lanes, each with its own
    // cancellation, all raised once every lane holds a job: the one still
    // waiting for a lane gives up, while those on the lanes stay there.
    std::vector<imaging::Cancellation> cancels(kJobsPerWorker + 1);
    std::vector<std::future<Result>> jobs;
    Resume resume{worker};
    ASSERT_EQ(::kill(worker, SIGSTOP), 0);
    const auto before = UnreadBySocket();
    for (auto& c : cancels)
      jobs.push_back(
          std::async(std::launch::async, [&] { return Run("resize", "width=50", Jpeg(), &c); }));
    ASSERT_TRUE(JobsWaitInLanes(before, static_cast<int>(kJobsPerWorker)));
    for (auto& c : cancels) c.cancel();
    const auto ready = [&] {
      return std::count_if(jobs.begin(), jobs.end(),
                           [](auto& j) { return j.wait_for(0s) == std::future_status::ready; });
    };
    for (int i = 0; i < 6000 && ready() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(ready(), 1);
    for (auto& j : jobs) {
      if (j.wait_for(0s) != std::future_status::ready) continue;
      const auto r = j.get();
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(imaging::ErrCancelled)) << r.error().message();
    }
  }
}

// A client whose jobs, each a little different, end workers again and
// again has its jobs set apart after its third crash: its next crash ends
// the worker of those jobs, not one of the pool's, while another client's
// job runs on the pool beside it. Its good jobs are still served, there.
TEST_F(PoolTest, AClientWhoseJobsEndWorkersRunsApart) {
  StartPool(2);
  const std::string jpeg = Jpeg();
  const auto crash = [&](int width) {
    return RunFrom("10.0.0.1", "width=" + std::to_string(width) + "&worker-test-hook=segv", jpeg);
  };
  for (int width = 40; width < 43; ++width) {
    SCOPED_TRACE(width);
    ASSERT_TRUE(pool_->waitUntilFull(60s));
    EXPECT_EQ(pool_->apartPid(), -1);
    const auto before = pool_->pids();
    const auto crashed = crash(width);
    ASSERT_FALSE(crashed);
    EXPECT_EQ(crashed.error().message(), "libvips internal error");
    EXPECT_NE(pool_->pids(), before) << "a pool worker died";
    ASSERT_TRUE(RunFrom("10.0.0.2", "width=50", jpeg));
  }

  const pid_t apart = WaitForApart(true);
  ASSERT_NE(apart, -1);
  ASSERT_TRUE(pool_->waitUntilFull(60s));
  const auto workers = pool_->pids();
  auto beside = std::async(std::launch::async, [&] {
    return RunFrom("10.0.0.2", "width=50&worker-test-hook=sleep", jpeg);
  });
  const auto crashed = crash(60);
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().message(), "libvips internal error");
  EXPECT_TRUE(beside.get());
  EXPECT_TRUE(Logged("apart image worker " + std::to_string(apart) +
                     " killed by signal 11 (Segmentation fault), 1 job failed; starting another"))
      << log();
  EXPECT_EQ(pool_->pids(), workers);

  const auto good = RunFrom("10.0.0.1", "width=50", jpeg);
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(good->Width, 50);
  const pid_t replaced = pool_->apartPid();
  EXPECT_NE(replaced, -1);
  EXPECT_NE(replaced, apart);
  EXPECT_EQ(pool_->pids(), workers);

  // While a job of its waits there (its worker stopped, the job in its
  // lane), a job more from it is answered 503 at once rather than hold
  // another thread waiting; the other client is served meanwhile.
  Resume resume{replaced};
  ASSERT_EQ(::kill(replaced, SIGSTOP), 0);
  const auto before = UnreadBySocket();
  auto waiting =
      std::async(std::launch::async, [&] { return RunFrom("10.0.0.1", "width=51", jpeg); });
  ASSERT_TRUE(JobsWaitInLanes(before, 1));
  const auto refused = RunFrom("10.0.0.1", "width=52", jpeg);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().error());
  EXPECT_EQ(refused.error().error()->HTTPCode(), 503);
  EXPECT_TRUE(RunFrom("10.0.0.2", "width=53", jpeg));
  ::kill(replaced, SIGCONT);
  EXPECT_TRUE(waiting.get());
}

// With one client address only (a proxy in front, the Unix socket), no job
// is set apart: that would put every client on one worker. Each crash costs
// a pool worker, as the quarantine alone allows.
TEST_F(PoolTest, TheOnlyClientIsNeverSetApart) {
  StartPool(1);
  const std::string jpeg = Jpeg();
  for (int width = 40; width < 44; ++width) {
    SCOPED_TRACE(width);
    ASSERT_TRUE(pool_->waitUntilFull(60s));
    const auto before = pool_->pids();
    ASSERT_FALSE(
        RunFrom("proxy", "width=" + std::to_string(width) + "&worker-test-hook=segv", jpeg));
    EXPECT_NE(pool_->pids(), before);
    ASSERT_TRUE(RunFrom("proxy", "width=50", jpeg));
    EXPECT_EQ(pool_->apartPid(), -1);
  }
}

// A mark lasts the window after the client's last crash: then the worker
// of the jobs set apart ends, unannounced, and the client's jobs run on the
// pool again.
TEST_F(PoolTest, AClientIsSetApartForAWhile) {
  StartPool(2, 10s);
  const std::string jpeg = Jpeg();
  for (int width = 40; width < 43; ++width) {
    ASSERT_FALSE(
        RunFrom("10.0.0.1", "width=" + std::to_string(width) + "&worker-test-hook=segv", jpeg));
    ASSERT_TRUE(RunFrom("10.0.0.2", "width=50", jpeg));
  }
  const pid_t apart = WaitForApart(true);
  ASSERT_NE(apart, -1) << "three crashes within the window set the client apart";
  ASSERT_EQ(WaitForApart(false), -1);
  EXPECT_EQ(log().find("apart image worker"), std::string::npos) << log();
  ASSERT_TRUE(pool_->waitUntilFull(60s));
  const auto before = pool_->pids();
  ASSERT_FALSE(RunFrom("10.0.0.1", "width=70&worker-test-hook=segv", jpeg));
  EXPECT_NE(pool_->pids(), before);
  EXPECT_EQ(pool_->apartPid(), -1);
}

// ---- the service binary ----

// The processes whose parent is `pid`.
std::set<pid_t> ChildrenOf(pid_t pid) {
  std::set<pid_t> out;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    pid_t child = 0;
    while (in >> child) out.insert(child);
  }
  return out;
}

// True when the process no longer exists (a zombie still does).
bool Gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

class ServiceBinaryTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> args, unsigned workers = 2) {
    port_ = testing::FreePort();
    err_ = "/tmp/tessarind-workers-" + std::to_string(getpid()) + ".err";
    std::vector<std::string> argv = {
        TESSARIND_PROGRAM,      "-a", "127.0.0.1", "-p", std::to_string(port_), "-cpus",
        std::to_string(workers)};
    argv.insert(argv.end(), args.begin(), args.end());
    service_ = std::make_unique<testing::ChildProcess>(
        argv, "", std::vector<std::string>{std::string(kWorkerTestHooksVariable) + "=1"}, err_);
    ASSERT_TRUE(testing::WaitForPort(port_));
    ASSERT_TRUE(WaitForChildren(workers + kSpareWorkers));
  }
  // Waits until the service has `n` worker processes (the spare among them)
  // and no dead one it has yet to reap: every death before has been logged.
  bool WaitForChildren(std::size_t n) {
    const auto live = [](pid_t pid) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      const std::string stat((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      const auto end = stat.rfind(')');
      return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
    };
    for (int i = 0; i < 2400; ++i) {
      const auto children = ChildrenOf(service_->pid());
      if (children.size() == n && std::all_of(children.begin(), children.end(), live)) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  void TearDown() override {
    service_.reset();
    std::filesystem::remove(err_);
  }
  testhttp::Response Post(const std::string& target, const std::string& body) {
    auto c = testhttp::Conn::Tcp(static_cast<unsigned short>(port_));
    c.Send("POST " + target + " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
    return c.Read();
  }
  testhttp::Response Get(const std::string& target) {
    auto c = testhttp::Conn::Tcp(static_cast<unsigned short>(port_));
    c.Send(testhttp::get(target));
    return c.Read();
  }
  // The requests the service serves now, as its metrics say (-1 without
  // them): the one that asks among them.
  double InFlight() {
    const std::string name = "tessarind_http_requests_in_flight";
    const std::string text = Get("/metrics").body;
    const std::size_t at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + name.size() + 2));
  }
  // Waits up to a minute until InFlight() comes to `n`.
  bool WaitForInFlight(double n) {
    for (int i = 0; i < 3000; ++i) {
      if (InFlight() >= n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string errors() {
    std::ifstream in(err_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  int port_ = 0;
  std::string err_;
  std::unique_ptr<testing::ChildProcess> service_;
};

// A crash costs the request that caused it and nothing else: the requests
// beside it succeed and a spare takes the dead worker's place. The same
// request again is answered the same at once, without a worker's death;
// not so after a SIGKILL (the out-of-memory killer's signal, no sign of the
// request's fault): that request runs again.
TEST_F(ServiceBinaryTest, ACrashedWorkerCostsOneRequest) {
  Start({});
  const std::string jpeg = Jpeg(300, 200);
  const std::string internal =
      R"({"message":"Error while processing the image: libvips internal error","status":400})";
  const auto deaths = [&](const std::string& logged) {
    const std::string text = errors();
    std::size_t n = 0;
    for (auto at = text.find(logged); at != std::string::npos; at = text.find(logged, at + 1)) ++n;
    return n;
  };
  struct Case {
    std::string hook, logged;
    bool held;
  } const kCases[] = {
      {"segv", "killed by signal 11 (Segmentation fault)", true},
      {"kill", "killed by signal 9 (Killed)", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.hook);
    const std::string crashing = "/resize?width=100&worker-test-hook=" + c.hook;
    const std::set<pid_t> before = ChildrenOf(service_->pid());
    std::vector<std::future<testhttp::Response>> others;
    for (int i = 0; i < 4; ++i)
      others.push_back(
          std::async(std::launch::async, [&] { return Post("/resize?width=100", jpeg); }));
    const auto crashed = Post(crashing, jpeg);
    EXPECT_EQ(crashed.status, 400);
    EXPECT_EQ(crashed.body, internal);
    for (auto& f : others) EXPECT_EQ(f.get().status, 200);
    // Each death is logged once the pool has reaped the worker, before its
    // slot starts a replacement. A slot's replacement may come before another
    // slot's line, so every worker of the round's start that has gone is
    // waited for by its line (a worker started since dies, if at all, in a
    // slot whose next replacement follows its line).
    const auto allLogged = [&] {
      const std::set<pid_t> now = ChildrenOf(service_->pid());
      const std::string text = errors();
      return std::all_of(before.begin(), before.end(), [&](pid_t pid) {
        return now.count(pid) > 0 ||
               text.find("image worker " + std::to_string(pid) + " ") != std::string::npos;
      });
    };
    ASSERT_TRUE(WaitForChildren(2 + kSpareWorkers));
    for (int i = 0; i < 2400 && !allLogged(); ++i) std::this_thread::sleep_for(25ms);
    ASSERT_TRUE(WaitForChildren(2 + kSpareWorkers));
    const std::size_t died = deaths(c.logged);
    ASSERT_GT(died, 0u) << errors();
    const std::set<pid_t> workers = ChildrenOf(service_->pid());

    const auto again = Post(crashing, jpeg);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.body, internal);
    if (c.held) {
      EXPECT_EQ(ChildrenOf(service_->pid()), workers);
      EXPECT_EQ(deaths(c.logged), died) << errors();
    } else {
      for (int i = 0; i < 2400 && deaths(c.logged) == died; ++i) std::this_thread::sleep_for(25ms);
      EXPECT_EQ(deaths(c.logged), died + 1) << errors();
    }
    EXPECT_EQ(Post("/resize?width=100", jpeg).status, 200);
  }
  EXPECT_EQ(Get("/health").status, 200);
}

// The client's address comes from its connection: curl from 127.0.0.2,
// whose requests end workers (each with another width, so that the
// quarantine does not stop them), is set apart after its third crash, and
// its fourth ends the worker of the jobs set apart; curl from 127.0.0.1 is
// served all along.
TEST_F(ServiceBinaryTest, AClientIsSetApartByItsAddress) {
  Start({});
  const std::string file = ::testing::TempDir() + "/apart-" + std::to_string(getpid()) + ".jpg";
  std::ofstream(file, std::ios::binary) << Jpeg(300, 200);
  const auto curl = [&](const std::string& from, const std::string& target) {
    return testing::CommandOutput("curl -sS -m 60 -o /dev/null -w '%{http_code}' --interface " +
                                  from + " --data-binary @" + file +
                                  " 'http://127.0.0.1:" + std::to_string(port_) + target + "'");
  };
  const auto apartDied = [&] { return errors().find("apart image worker") != std::string::npos; };
  for (int width = 100; width < 104; ++width) {
    SCOPED_TRACE(width);
    EXPECT_FALSE(apartDied());
    EXPECT_EQ(
        curl("127.0.0.2", "/resize?width=" + std::to_string(width) + "&worker-test-hook=segv"),
        "400");
    EXPECT_EQ(curl("127.0.0.1", "/resize?width=100"), "200");
  }
  for (int i = 0; i < 2400 && !apartDied(); ++i) std::this_thread::sleep_for(25ms);
  EXPECT_TRUE(apartDied()) << errors();
  std::filesystem::remove(file);
}

// Many failing requests of different kinds at once: every reply carries the
// text of its own failure, the one the same request gets alone.
TEST_F(ServiceBinaryTest, ErrorTextsStayWithTheirRequests) {
  Start({});
  const std::string jpeg = Jpeg(120, 90);
  std::string png = testing::Encode(testing::Pattern(300, 200, 3, 5).get(), ".png");
  png.resize(png.size() * 6 / 10);  // the header reads; the pixels do not
  struct Request {
    std::string target, body;
  };
  std::vector<Request> requests;
  for (int i = 0; i < 12; ++i) {
    requests.push_back({"/resize?width=40&type=jpeg&quality=" + std::to_string(101 + i), jpeg});
    requests.push_back(
        {"/extract?top=80&left=100&areawidth=" + std::to_string(50 + i) + "&areaheight=50", jpeg});
    requests.push_back({"/resize?width=" + std::to_string(40 + i) + "&type=png", png});
    requests.push_back({"/resize?width=" + std::to_string(40 + i), jpeg});  // succeeds
  }
  std::vector<std::string> alone;
  for (const auto& r : requests) alone.push_back(Post(r.target, r.body).body);
  EXPECT_NE(alone[0].find("value 101 for Q"), std::string::npos) << alone[0];
  EXPECT_NE(alone[1].find("extract_area"), std::string::npos) << alone[1];
  EXPECT_NE(alone[2].find("libpng"), std::string::npos) << alone[2];

  for (int round = 0; round < 3; ++round) {
    std::vector<std::future<std::string>> replies;
    for (const auto& r : requests)
      replies.push_back(
          std::async(std::launch::async, [&] { return Post(r.target, r.body).body; }));
    for (std::size_t i = 0; i < requests.size(); ++i)
      EXPECT_EQ(replies[i].get(), alone[i]) << requests[i].target;
  }
}

// A job that succeeds with a warning (a truncated JPEG) leaves no text for
// the next failure on its worker: every reply's text is its own job's. One
// worker, so that every request lands on it; curl as the client.
TEST_F(ServiceBinaryTest, AWarningLeavesNoTextForTheNextFailure) {
  Start({}, 1);
  const std::string dir = ::testing::TempDir();
  const std::string truncated = dir + "/truncated-" + std::to_string(getpid()) + ".jpg";
  const std::string whole = dir + "/whole-" + std::to_string(getpid()) + ".jpg";
  {
    std::string jpeg = Jpeg(300, 200, 3, "", 4);
    std::ofstream(whole, std::ios::binary) << jpeg;
    jpeg.resize(jpeg.size() * 7 / 10);
    std::ofstream(truncated, std::ios::binary) << jpeg;
  }
  const auto curl = [&](const std::string& target, const std::string& file) {
    return testing::CommandOutput("curl -sS -m 60 -w ' %{http_code}' --data-binary @" + file +
                                  " 'http://127.0.0.1:" + std::to_string(port_) + target + "'");
  };
  const std::string failing = "/extract?top=80&left=100&areawidth=500&areaheight=50";
  const std::string own = curl(failing, whole);
  EXPECT_EQ(
      own,
      R"({"message":"Error while processing the image: extract_area: bad extract area","status":400} 400)");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string served = curl("/resize?width=100&type=png", truncated);
    EXPECT_EQ(served.substr(served.size() - 4), " 200");
    EXPECT_EQ(curl(failing, whole), own);
  }
  std::filesystem::remove(truncated);
  std::filesystem::remove(whole);
}

// A graceful stop lets the jobs in flight finish, and the workers end with
// the service: reaped by it, none left behind.
TEST_F(ServiceBinaryTest, AGracefulStopFinishesTheJobsAndTheWorkers) {
  Start({"-enable-metrics"});
  const std::set<pid_t> workers = ChildrenOf(service_->pid());
  const std::string jpeg = Jpeg(300, 200);
  // The workers are up before the stop's five seconds start: a worker still
  // starting (slow on a busy machine) would spend them.
  std::vector<std::future<testhttp::Response>> warmUp;
  for (unsigned i = 0; i < 2 * kJobsPerWorker; ++i)
    warmUp.push_back(
        std::async(std::launch::async, [&] { return Post("/resize?width=100", jpeg); }));
  for (auto& f : warmUp) ASSERT_EQ(f.get().status, 200);
  const double idle = InFlight();
  std::vector<std::future<testhttp::Response>> inFlight;
  for (int i = 0; i < 4; ++i)  // each job sleeps a second before its work
    inFlight.push_back(std::async(std::launch::async, [&] {
      return Post("/resize?width=100&worker-test-hook=sleep", jpeg);
    }));
  ASSERT_TRUE(WaitForInFlight(idle + 4));
  const int status = service_->stop(SIGTERM, 60);
  for (auto& f : inFlight) {
    const auto r = f.get();
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("content-type"), "image/jpeg");
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << errors();
  for (pid_t w : workers) EXPECT_TRUE(Gone(w)) << w;
}

// A service killed outright takes its workers along: the kernel's
// parent-death signal ends them (an idle one may see its lanes end first).
// This test process adopts the orphans to see how they ended (and so that no
// zombie is left).
TEST_F(ServiceBinaryTest, AKilledServiceTakesItsWorkersAlong) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Start({"-enable-metrics"});
  const std::set<pid_t> workers = ChildrenOf(service_->pid());
  // One worker is busy with a job when the service dies.
  const double idle = InFlight();
  auto busy = std::async(std::launch::async,
                         [&] { return Post("/resize?width=10&worker-test-hook=hang", Jpeg()); });
  ASSERT_TRUE(WaitForInFlight(idle + 1));
  service_->stop(SIGKILL);
  for (pid_t w : workers) {
    int status = 0;
    pid_t got = 0;
    for (int i = 0; i < 3000 && got == 0; ++i) {  // up to a minute
      got = waitpid(w, &status, WNOHANG);
      if (got == 0) std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(got, w) << "worker " << w << " outlived the service";
    // The parent-death signal, or, for an idle worker that saw its lanes end
    // a moment before that signal came, its own exit.
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    const bool exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_TRUE(killed || exited) << "worker " << w << " status " << status;
  }
  busy.get();
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(ServiceBinaryTest, MetricsShowTheWorkersEngineFigures) {
  Start({"-enable-metrics"});
  const auto value = [&](const std::string& name) {
    const std::string text = Get("/metrics").body;
    const std::size_t at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + name.size() + 2));
  };
  EXPECT_EQ(value("tessarind_vips_memory_highwater_bytes"), 0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Post("/resize?width=100", Jpeg(400, 300)).status, 200);
  EXPECT_GT(value("tessarind_vips_memory_highwater_bytes"), 0);
  EXPECT_GE(value("tessarind_vips_memory_bytes"), 0);
}

}  // namespace
}  // namespace tessarind::service
