// Throughput of the service's image job without HTTP: the work behind
// POST /resize?width=300&quality=80 (open the body, build the options from the
// query, run the resize operation) on a photograph-like JPEG, 1920 x 1080
// unless --width and --height give another size,
// libvips started as the service starts it with default options and one
// libvips thread per image. Measured in one process on 1 and on N threads, one
// image at a time per thread, and in N single-thread processes (images/s
// summed); prints the images per second, the cores kept busy and the context
// switches per image of each, and the ratio of N processes to N threads: the
// ceiling that one process leaves.
//
//   throughput [--seconds S] [--threads N] [--input PATH | --width W --height H]
//   throughput [--width W --height H] --write-input PATH
//                                    (writes the generated JPEG and exits)
//
// Run it on a release build: build/bench-release/bench/throughput.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "imaging/source.h"
#include "imaging/vips.h"
#include "operations/operations.h"
#include "operations/params.h"
#include "operations/query.h"
#include "photo.h"

namespace {

namespace imaging = tessarind::imaging;
namespace operations = tessarind::operations;

constexpr const char* kQuery = "width=300&quality=80";
constexpr int kWidth = 300;
constexpr double kMaxAllowedResolution = 18.0;  // the service's default, in megapixels

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "throughput: %s\n", what.c_str());
  std::exit(1);
}

// libvips as the service's start-up leaves it with default options, then one
// worker thread per image.
void StartLikeTheService() {
  imaging::Configure(/*concurrency=*/0, /*cache_size=*/0, /*cache_mem=*/0);
  imaging::Startup();
  imaging::SetConcurrency(1);
}

// One request's image work; the bytes are copied, as every request brings a
// body of its own. Returns an error text, empty on success.
std::string ResizeJob(const std::string& jpeg) {
  auto source = imaging::NewSource(jpeg);
  if (!source) return "opening the image: " + source.error().message();
  auto options = operations::buildParamsFromQuery(operations::ParseQuery(kQuery));
  if (!options) return "parameters: " + options.error().message();
  options->MaxPixels = kMaxAllowedResolution * 1'000'000;
  auto image = operations::Resize(*source, std::move(*options));
  if (!image) return "resize: " + image.error().message();
  if (image->Width != kWidth || image->Mime != "image/jpeg" || image->Body.empty())
    return "unexpected result: " + image->Mime + " " + std::to_string(image->Width) + " wide";
  return "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("cannot open " + path + ": " + std::strerror(errno));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) Die("cannot write " + path);
}

// What one measurement counted.
struct Tally {
  long images = 0;
  double seconds = 0;  // wall-clock time
  double cpu = 0;      // user + system CPU time of the process
  long switches = 0;   // voluntary + involuntary context switches of the process
};

double CpuSeconds(const rusage& u) {
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs the job on `threads` threads of this process for `seconds`.
Tally RunThreads(const std::string& jpeg, int threads, double seconds) {
  for (int i = 0; i < 2; ++i) {  // warm up
    if (auto error = ResizeJob(jpeg); !error.empty()) Die(error);
  }
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  std::string firstError;
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      while (!failed && std::chrono::steady_clock::now() < end) {
        if (auto error = ResizeJob(jpeg); !error.empty()) {
          if (!failed.exchange(true)) firstError = std::move(error);
          return;
        }
        ++done;
      }
    });
  }
  for (auto& t : pool) t.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  getrusage(RUSAGE_SELF, &after);
  if (failed) Die(firstError);
  return {done, elapsed, CpuSeconds(after) - CpuSeconds(before),
          (after.ru_nvcsw + after.ru_nivcsw) - (before.ru_nvcsw + before.ru_nivcsw)};
}

// A process of the N-processes run: starts libvips, warms up, says "ready",
// waits for standard input to close, runs the job on one thread and writes
// "images seconds cpu switches".
int Child(const std::string& path, double seconds) {
  StartLikeTheService();
  const std::string jpeg = ReadFile(path);
  for (int i = 0; i < 2; ++i) {
    if (auto error = ResizeJob(jpeg); !error.empty()) Die(error);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  const Tally t = RunThreads(jpeg, 1, seconds);
  std::printf("%ld %.6f %.6f %ld\n", t.images, t.seconds, t.cpu, t.switches);
  return 0;
}

// Runs `processes` copies of this program (--child), started together; their
// counts and times summed, their images per second summed into `rate`.
Tally RunProcesses(const std::string& path, int processes, double seconds, double& rate) {
  int go[2];
  if (pipe2(go, O_CLOEXEC) != 0) Die("pipe");
  const std::string secondsText = std::to_string(seconds);
  struct ChildProcess {
    pid_t pid;
    FILE* out;
  };
  std::vector<ChildProcess> children;
  for (int i = 0; i < processes; ++i) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) Die("pipe");
    const char* argv[] = {"throughput", "--child", path.c_str(), secondsText.c_str(), nullptr};
    const pid_t pid = fork();
    if (pid < 0) Die("fork");
    if (pid == 0) {
      dup2(go[0], 0);
      dup2(out[1], 1);
      execv("/proc/self/exe", const_cast<char* const*>(argv));
      _exit(127);
    }
    close(out[1]);
    children.push_back({pid, fdopen(out[0], "r")});
  }
  close(go[0]);
  char line[256];
  for (auto& child : children) {
    if (!std::fgets(line, sizeof line, child.out) || std::strcmp(line, "ready\n") != 0)
      Die("a child process did not start");
  }
  close(go[1]);  // every child reads the end of input at once: the start signal
  Tally sum;
  rate = 0;
  for (auto& child : children) {
    Tally t;
    if (!std::fgets(line, sizeof line, child.out) ||
        std::sscanf(line, "%ld %lf %lf %ld", &t.images, &t.seconds, &t.cpu, &t.switches) != 4)
      Die("a child process failed");
    std::fclose(child.out);
    int status = 0;
    waitpid(child.pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("a child process failed");
    sum.images += t.images;
    sum.seconds = std::max(sum.seconds, t.seconds);
    sum.cpu += t.cpu;
    sum.switches += t.switches;
    rate += t.images / t.seconds;
  }
  return sum;
}

void PrintRow(const char* mode, int workers, double rate, const Tally& t) {
  std::printf("%-10s %8d %10.1f %11.2f %15.1f\n", mode, workers, rate, t.cpu / t.seconds,
              t.images ? double(t.switches) / t.images : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  int threads = static_cast<int>(std::thread::hardware_concurrency());
  int width = 1920, height = 1080;
  bool sized = false;
  std::string input, writeInput;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--child") && i + 2 < argc)
      return Child(argv[i + 1], std::atof(argv[i + 2]));
    if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc)
      threads = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--input") && i + 1 < argc)
      input = argv[++i];
    else if (!std::strcmp(argv[i], "--width") && i + 1 < argc)
      width = std::atoi(argv[++i]), sized = true;
    else if (!std::strcmp(argv[i], "--height") && i + 1 < argc)
      height = std::atoi(argv[++i]), sized = true;
    else if (!std::strcmp(argv[i], "--write-input") && i + 1 < argc)
      writeInput = argv[++i];
    else
      Die(std::string("unknown argument ") + argv[i]);
  }
  if (threads < 1 || seconds <= 0) Die("--threads and --seconds must be positive");
  if (width < 1 || height < 1) Die("--width and --height must be positive");
  if (sized && !input.empty()) Die("--width and --height size the generated photo, not --input");
  StartLikeTheService();

  std::string jpeg =
      input.empty() ? tessarind::bench::PhotoJpeg(width, height, "throughput") : ReadFile(input);
  if (!writeInput.empty()) {
    WriteFile(writeInput, jpeg);
    return 0;
  }
  // The N processes read the bytes from a file: the given one or a copy.
  std::string path = input;
  if (path.empty()) {
    char temp[] = "/tmp/throughput-XXXXXX";
    const int fd = mkstemp(temp);
    if (fd < 0) Die("temp file");
    close(fd);
    path = temp;
    WriteFile(path, jpeg);
  }
  auto opened = imaging::NewSource(jpeg);
  if (!opened) Die("opening the input: " + opened.error().message());

  std::printf("POST /resize?%s without HTTP: %lldx%lld JPEG of %zu bytes\n", kQuery,
              static_cast<long long>(opened->Size().Width),
              static_cast<long long>(opened->Size().Height), jpeg.size());
  std::printf("libvips as the service starts it, concurrency 1 per image, %.0f s per figure\n",
              seconds);
  opened->Close();
  std::printf("%-10s %8s %10s %11s %15s\n", "mode", "workers", "images/s", "cores busy",
              "switches/image");
  const Tally one = RunThreads(jpeg, 1, seconds);
  PrintRow("threads", 1, one.images / one.seconds, one);
  const Tally many = RunThreads(jpeg, threads, seconds);
  const double threadRate = many.images / many.seconds;
  PrintRow("threads", threads, threadRate, many);
  std::fflush(stdout);
  double processRate = 0;
  const Tally separate = RunProcesses(path, threads, seconds, processRate);
  PrintRow("processes", threads, processRate, separate);
  if (input.empty()) unlink(path.c_str());
  std::printf("ceiling: %d processes / %d threads = %.3f\n", threads, threads,
              processRate / threadRate);
  return 0;
}
