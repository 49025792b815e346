// Engine benchmark: imaging::Process against the shortest direct libvips chain
// for the same job on the same bytes (JPEG shrink-on-load, resize by the
// remaining ratio, JPEG Q80 with optimized coding), on one thread and on all
// cores, printing images per second and the ratio of the two. Then the peak
// resident memory of processing a 10000 x 10000 JPEG to width 300, measured in
// a child process of its own. Then the time of animations of 1 x 1 frames as
// their frame count grows: 3,000 frames should cost about 3 times 1,000. Then
// what refusing an animation past the pixel limit costs against decoding one
// of its frames.
//
//   engine_bench [--seconds S] [--threads N] [--skip-memory] [--frames-only]
//
// Run it on a release build: build/release/bench/engine_bench.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "imaging/image_ref.h"
#include "imaging/process.h"
#include "imaging/vips.h"
#include "imaging/vips_owners.h"
#include "photo.h"

namespace {

using tessarind::imaging::ImageRef;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "engine_bench: %s: %s\n", what, vips_error_buffer());
  std::exit(1);
}

// The benchmarks' photograph-like JPEG (bench/photo.h).
std::string PhotoJpeg(int width, int height) {
  return tessarind::bench::PhotoJpeg(width, height, "engine_bench");
}

// The direct chain: what a hand-written libvips program does for the job.
bool DirectChain(const std::string& jpeg, int width) {
  VipsImage* header = nullptr;
  if (vips_jpegload_buffer(const_cast<char*>(jpeg.data()), jpeg.size(), &header, nullptr))
    return false;
  // The header is released at once, as a hand-written program would.
  const double factor = double(vips_image_get_width(ImageRef::Adopt(header).get())) / width;
  const int shrink = factor >= 8 ? 8 : factor >= 4 ? 4 : factor >= 2 ? 2 : 1;
  VipsImage* in = nullptr;
  if (vips_jpegload_buffer(const_cast<char*>(jpeg.data()), jpeg.size(), &in, "shrink", shrink,
                           nullptr))
    return false;
  ImageRef loaded = ImageRef::Adopt(in);
  VipsImage* resized = nullptr;
  if (vips_resize(loaded.get(), &resized, double(width) / vips_image_get_width(loaded.get()),
                  nullptr))
    return false;
  ImageRef small = ImageRef::Adopt(resized);
  void* buf = nullptr;
  size_t len = 0;
  const int status =
      vips_jpegsave_buffer(small.get(), &buf, &len, "Q", 80, "optimize_coding", TRUE, nullptr);
  const tessarind::imaging::GPtr<void> saved(buf);
  return status == 0;
}

bool Engine(const std::string& jpeg, int width) {
  tessarind::imaging::Options o;
  o.Width = width;
  o.Quality = 80;
  o.Type = tessarind::imaging::ImageType::JPEG;
  return static_cast<bool>(tessarind::imaging::Process(jpeg, o));
}

// Images per second of `job` run by `threads` threads for `seconds`.
double Throughput(const std::function<bool()>& job, int threads, double seconds) {
  for (int i = 0; i < 2; ++i) job();  // warm up
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      while (std::chrono::steady_clock::now() < end) {
        if (!job()) failed = true;
        ++done;
      }
    });
  }
  for (auto& t : pool) t.join();
  if (failed) Die("a job failed");
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return done / elapsed;
}

long PeakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Child process: process the JPEG in `path` to width 300 and print the peak RSS.
int MemoryChild(const char* path) {
  tessarind::imaging::Startup();
  std::ifstream in(path, std::ios::binary);
  std::string jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const long before = PeakRssKiB();
  if (!Engine(jpeg, 300)) Die("processing the large JPEG");
  std::printf("%ld %ld %zu\n", before, PeakRssKiB(), jpeg.size());
  return 0;
}

void MemoryRun(const char* self) {
  std::printf("\nPeak resident memory, 10000 x 10000 JPEG to width 300 (fresh process)\n");
  const std::string jpeg = PhotoJpeg(10000, 10000);
  char path[] = "/tmp/engine-bench-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0 || write(fd, jpeg.data(), jpeg.size()) != static_cast<ssize_t>(jpeg.size()))
    Die("temp file");
  close(fd);
  int pipefd[2];
  if (pipe(pipefd) != 0) Die("pipe");
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    execl(self, self, "--memory-child", path, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipefd[1]);
  char out[256] = {};
  const ssize_t n = read(pipefd[0], out, sizeof out - 1);
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  unlink(path);
  long before = 0, peak = 0;
  size_t bytes = 0;
  if (n <= 0 || std::sscanf(out, "%ld %ld %zu", &before, &peak, &bytes) != 3) Die("memory child");
  std::printf(
      "  input %.1f MB; peak RSS %.1f MB (%.1f MB before processing); target below 150 MB: %s\n",
      bytes / 1e6, peak / 1024.0, before / 1024.0, peak / 1024.0 < 150 ? "met" : "MISSED");
}

// A GIF of `frames` frames of 1 x 1, each a colour of its own (encoders merge
// frames that repeat the previous one).
std::string TinyFramesGif(int frames) {
  std::vector<unsigned char> pixels(static_cast<size_t>(frames) * 3);
  for (int f = 0; f < frames; ++f) {
    pixels[3 * f] = static_cast<unsigned char>(f % 256);
    pixels[3 * f + 1] = static_cast<unsigned char>(f / 256 % 256);
    pixels[3 * f + 2] = static_cast<unsigned char>(f * 7 % 256);
  }
  ImageRef strip = ImageRef::Adopt(vips_image_new_from_memory_copy(pixels.data(), pixels.size(), 1,
                                                                   frames, 3, VIPS_FORMAT_UCHAR));
  if (!strip) Die("frames");
  vips_image_set_int(strip.get(), VIPS_META_PAGE_HEIGHT, 1);
  void* buf = nullptr;
  size_t len = 0;
  if (vips_gifsave_buffer(strip.get(), &buf, &len, nullptr)) Die("gifsave");
  const tessarind::imaging::GPtr<void> saved(buf);
  return std::string(static_cast<const char*>(buf), len);
}

// Seconds to process `gif` as /resize?width=300&animated=true&type=... does.
double AnimationSeconds(const std::string& gif, tessarind::imaging::ImageType type) {
  tessarind::imaging::Options o;
  o.Width = 300;
  o.Embed = true;
  o.Animated = true;
  o.Type = type;
  const auto start = std::chrono::steady_clock::now();
  if (!tessarind::imaging::Process(gif, o)) Die("processing an animation");
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void FramesRun() {
  using tessarind::imaging::ImageType;
  std::printf("\nAnimations of 1 x 1 frames, GIF in, resized to width 300 (best of 3)\n");
  std::printf("%8s %6s %10s %12s\n", "frames", "output", "seconds", "vs 1,000");
  for (const ImageType type : {ImageType::GIF, ImageType::WEBP}) {
    double base = 0;
    for (const int frames : {1000, 2000, 3000}) {
      const std::string gif = TinyFramesGif(frames);
      double best = AnimationSeconds(gif, type);
      for (int i = 0; i < 2; ++i) best = std::min(best, AnimationSeconds(gif, type));
      if (frames == 1000) base = best;
      // Linear cost: 3,000 frames take about 3 times as long as 1,000.
      std::printf("%8d %6s %10.3f %12.2f\n", frames, type == ImageType::GIF ? "gif" : "webp", best,
                  best / base);
    }
  }
}

// A GIF of `frames` frames of 1 x 1 on a canvas of `side` x `side`, made by
// hand: a few bytes a frame, whatever the canvas.
std::string CanvasGif(int side, int frames) {
  const auto le16 = [](std::string& s, int v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>(v >> 8 & 0xff);
  };
  std::string s = "GIF89a";
  le16(s, side);
  le16(s, side);
  s += std::string("\x80\x00\x00\x00\x00\x00\xFF\xFF\xFF", 9);  // two colours
  for (int i = 0; i < frames; ++i) {
    s += std::string("\x21\xF9\x04\x04\x0A\x00\x00\x00", 8);  // 100 ms, frames kept
    s += std::string("\x2C\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);
    s += std::string("\x02\x02\x44\x01\x00", 5);  // LZW: clear, colour 0, end
  }
  s += '\x3B';
  return s;
}

// An animation whose frames together pass the pixel limit is refused from
// its header: the refusal of 100 frames of 2000 x 2000 (400 megapixels)
// costs less than decoding and resizing one such frame.
void RefusalRun() {
  tessarind::imaging::Options o;
  o.Width = 300;
  o.Animated = true;
  o.Type = tessarind::imaging::ImageType::WEBP;
  o.MaxPixels = 18e6;
  const auto best = [&](const std::string& gif, bool refused) {
    double least = 1e9;
    for (int i = 0; i < 3; ++i) {
      const auto start = std::chrono::steady_clock::now();
      if (static_cast<bool>(tessarind::imaging::Process(gif, o)) == refused) Die("refusal");
      least = std::min(
          least, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return least;
  };
  const double one = best(CanvasGif(2000, 1), false);
  const double refused = best(CanvasGif(2000, 100), true);
  std::printf("\nAnimations past the pixel limit (best of 3)\n");
  std::printf("  one 2000 x 2000 frame processed: %.4f s; 100 of them refused: %.4f s\n", one,
              refused);
  std::printf("  refusal / one frame %.3f; target below 0.25: %s\n", refused / one,
              refused / one < 0.25 ? "met" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  int threads = static_cast<int>(std::thread::hardware_concurrency());
  bool memory = true;
  bool frames_only = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--memory-child") && i + 1 < argc) return MemoryChild(argv[i + 1]);
    if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc)
      threads = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--skip-memory"))
      memory = false;
    else if (!std::strcmp(argv[i], "--frames-only"))
      frames_only = true;
  }
  tessarind::imaging::Startup();
  tessarind::imaging::SetConcurrency(1);  // one libvips thread per image, many images at once
  if (frames_only) {
    FramesRun();
    RefusalRun();
    return 0;
  }

  struct Input {
    const char* name;
    std::string jpeg;
  };
  const Input inputs[] = {{"1920x1080", PhotoJpeg(1920, 1080)},
                          {"4000x3000", PhotoJpeg(4000, 3000)}};
  std::printf("JPEG to width 300, Q80 (libvips concurrency 1 per image, %.0f s per figure)\n",
              seconds);
  std::printf("%-10s %8s %14s %14s %8s\n", "input", "threads", "engine img/s", "direct img/s",
              "ratio");
  for (const auto& input : inputs) {
    for (const int n : {1, threads}) {
      const double engine = Throughput([&] { return Engine(input.jpeg, 300); }, n, seconds);
      const double direct = Throughput([&] { return DirectChain(input.jpeg, 300); }, n, seconds);
      // The ratio is time per image, engine over direct: 1.10 means 10 % slower.
      std::printf("%-10s %8d %14.1f %14.1f %8.3f\n", input.name, n, engine, direct,
                  direct / engine);
    }
  }
  if (memory) MemoryRun(argv[0]);
  FramesRun();
  RefusalRun();
  return 0;
}
