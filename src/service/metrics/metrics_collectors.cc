/*
 * Reads the process's figures from /proc text files, and the allocator's figures from glibc, at
 * each scrape. Each figure is parsed on its own into an optional. add turns only the figures that
 * are present into unlabelled one-sample families. An unreadable or malformed file therefore just
 * drops those series, and both Collect methods return success in every case.
 */
#include "service/metrics/metrics_collectors.h"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string_view>

namespace tessarind::service {
namespace {

// The decimal number at the start of `text`, as /proc writes its counts.
std::optional<double> leadingNumber(std::string_view text) noexcept {
  // from_chars parses only the leading number and stops at the first other character. An empty
  // text, or one starting with a word such as "unlimited", yields nullopt.
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fields of /proc/<pid>/stat after the command name, numbered as in
// proc(5): result[0] is field 3 (the state).
std::vector<std::string> statFields(const std::string& dir) {
  const auto text = readFile(dir + "/stat");
  if (!text) return {};
  // The command name sits in parentheses and may itself hold spaces or ')', so only the last ')'
  // marks its end. For example, "42 (a b) S 1 ..." leaves "S", "1", ... with the state first.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(text->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

std::optional<double> statField(const std::vector<std::string>& fields, std::size_t number) {
  // Field 14 reads fields[11]. Numbers below 3, or past the fields read, give nullopt; the first
  // test keeps number - 3 from wrapping around.
  if (number < 3 || number - 3 >= fields.size()) return std::nullopt;
  return leadingNumber(fields[number - 3]);
}

// The soft limit of a line of /proc/<pid>/limits ("unlimited" as the
// largest 64-bit count).
std::optional<double> softLimit(const std::string& dir, const std::string& name) {
  const auto text = readFile(dir + "/limits");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    // Only a line that starts with the name counts. After the name come the soft limit, the hard
    // limit and the units, so the first token is the soft limit: "Max open files  1024  4096
    // files" gives 1024.
    if (line.rfind(name, 0) != 0) continue;
    std::istringstream rest(line.substr(name.size()));
    std::string soft;
    rest >> soft;
    // Unlimited becomes 2^64 - 1, which rounds to about 1.8447e19 as a double.
    if (soft == "unlimited") return static_cast<double>(std::numeric_limits<std::uint64_t>::max());
    return leadingNumber(soft);
  }
  return std::nullopt;
}

std::optional<double> bootTime(const std::string& dir) {
  // From /proc/self this path is /proc/stat, whose "btime" line holds the boot time in seconds
  // since the epoch.
  const auto text = readFile(dir + "/../stat");
  if (!text) return std::nullopt;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("btime ", 0) == 0) {
      return leadingNumber(std::string_view(line).substr(6));
    }
  }
  return std::nullopt;
}

std::optional<double> openFds(const std::string& dir) {
  DIR* d = opendir((dir + "/fd").c_str());
  if (!d) return std::nullopt;
  double n = 0;
  while (const dirent* e = readdir(d)) {
    // Skips "." and ".."; the count also includes the descriptor opendir holds for this listing.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

void add(std::vector<MetricFamily>& out, std::string name, std::string help, MetricType type,
         std::optional<double> value) {
  if (!value) return;
  Metric m;
  m.value = *value;
  out.push_back({std::move(name), std::move(help), type, {std::move(m)}});
}

std::string compilerVersion() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "unknown";
#endif
}

std::string libraryVersion() {
#if defined(_LIBCPP_VERSION)
  return "libc++ " + std::to_string(_LIBCPP_VERSION);
#elif defined(__GLIBCXX__)
  return "libstdc++ " + std::to_string(__GLIBCXX__);
#else
  return "unknown";
#endif
}

}  // namespace

ProcessCollector::ProcessCollector(std::string procDir) : dir_(std::move(procDir)) {}

tl::expected<void, std::string> ProcessCollector::Collect(std::vector<MetricFamily>& out) const {
  const auto fields = statFields(dir_);
  // stat gives processor and start times in clock ticks and the resident size in pages; these two
  // values convert them.
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
  const auto utime = statField(fields, 14), stime = statField(fields, 15);
  // Fields 14 and 15 are user and system time: 250 and 50 ticks at 100 ticks a second give 3
  // seconds. If either field is missing, the series is skipped.
  add(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
      MetricType::kCounter,
      utime && stime ? std::optional((*utime + *stime) / ticks) : std::nullopt);
  add(out, "process_open_fds", "Number of open file descriptors.", MetricType::kGauge,
      openFds(dir_));
  add(out, "process_max_fds", "Maximum number of open file descriptors.", MetricType::kGauge,
      softLimit(dir_, "Max open files"));
  add(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::kGauge,
      statField(fields, 23));
  add(out, "process_virtual_memory_max_bytes",
      "Maximum amount of virtual memory available in bytes.", MetricType::kGauge,
      softLimit(dir_, "Max address space"));
  const auto rss = statField(fields, 24);
  // Field 24 counts pages, so 5000 pages of 4096 bytes give 20,480,000 bytes.
  add(out, "process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::kGauge,
      rss ? std::optional(*rss * page) : std::nullopt);
  const auto start = statField(fields, 22);
  const auto boot = bootTime(dir_);
  add(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
      MetricType::kGauge, start && boot ? std::optional(*boot + *start / ticks) : std::nullopt);
  return {};
}

RuntimeCollector::RuntimeCollector(std::string procDir) : dir_(std::move(procDir)) {}

tl::expected<void, std::string> RuntimeCollector::Collect(std::vector<MetricFamily>& out) const {
  const struct mallinfo2 mi = mallinfo2();
  const auto bytes = [](std::size_t n) { return std::optional(static_cast<double>(n)); };
  add(out, "tessarind_runtime_heap_arena_bytes", "Bytes the allocator holds in its arenas.",
      MetricType::kGauge, bytes(mi.arena));
  add(out, "tessarind_runtime_heap_mapped_bytes",
      "Bytes the allocator holds in blocks mapped on their own.", MetricType::kGauge,
      bytes(mi.hblkhd));
  add(out, "tessarind_runtime_heap_in_use_bytes", "Bytes in blocks allocated and not yet freed.",
      MetricType::kGauge, bytes(mi.uordblks));
  add(out, "tessarind_runtime_heap_free_bytes", "Bytes in free blocks the allocator keeps.",
      MetricType::kGauge, bytes(mi.fordblks));
  add(out, "tessarind_runtime_heap_releasable_bytes",
      "Bytes at the top of the main arena that could be returned to the system.",
      MetricType::kGauge, bytes(mi.keepcost));
  add(out, "tessarind_runtime_threads", "Number of threads of the process.", MetricType::kGauge,
      statField(statFields(dir_), 20));
  Metric info;
  // These labels are fixed when the program is built, and the value is always 1.
  info.labels = {{"compiler", compilerVersion()},
                 {"cxx_library", libraryVersion()},
                 {"cxx_standard", std::to_string(__cplusplus)}};
  info.value = 1;
  out.push_back(
      {"tessarind_runtime_info",
       "Compiler, C++ standard library and C++ standard of the build, the value is always 1.",
       MetricType::kGauge,
       {std::move(info)}});
  return {};
}

}  // namespace tessarind::service
