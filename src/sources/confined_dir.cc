/*
 * Opens a directory once by path as an O_PATH descriptor, then resolves every later path against
 * it through the raw openat2 system call, so the kernel, not string checks, keeps lookups beneath
 * it. ReadFile and Modified both go through openBeneath; ReadFile then requires a regular file and
 * reads it to end of file in 64 KiB chunks. ConfinementProblem probes once whether openat2 works
 * in this process.
 */
#include "sources/confined_dir.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstring>

namespace tessarind::sources {
namespace {

// glibc 2.36 has no wrapper for openat2.
int openat2(int dir, const char* path, std::uint64_t flags, std::uint64_t resolve) noexcept {
  open_how how{};
  how.flags = flags;
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dir, path, &how, sizeof how));
}

constexpr std::uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;

std::chrono::system_clock::time_point modificationTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

tl::unexpected<std::error_code> failure(int error) noexcept {
  return tl::unexpected(std::error_code(error, std::generic_category()));
}

}  // namespace

tl::expected<ConfinedDir, std::error_code> ConfinedDir::Open(const std::string& path) {
  // An empty path, or one with an embedded NUL that c_str would cut short, is refused as ENOENT
  // before any system call.
  if (path.empty() || path.find('\0') != std::string::npos) return failure(ENOENT);
  FileDescriptor fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return failure(errno);
  return ConfinedDir(std::move(fd));
}

tl::expected<FileDescriptor, std::error_code> ConfinedDir::openBeneath(
    std::string_view relative) const {
  const std::string path(relative);
  if (path.empty() || path.find('\0') != std::string::npos) return failure(ENOENT);
  // Non-blocking, so that a FIFO opens at once (and is then refused as not
  // a regular file) instead of waiting for a writer.
  FileDescriptor fd(
      openat2(fd_.get(), path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, kResolve));
  if (!fd) return failure(errno);
  return fd;
}

tl::expected<FileContents, std::error_code> ConfinedDir::ReadFile(std::string_view relative) const {
  auto opened = openBeneath(relative);
  if (!opened) return tl::unexpected(opened.error());
  const FileDescriptor& fd = *opened;
  // When fstat itself fails, st stays zeroed, so the answer is EINVAL rather than fstat's own
  // error number.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return failure(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  FileContents out;
  out.modified = modificationTime(st);
  // The size from fstat only reserves room: reading goes on to end of file, so a file that changes
  // meanwhile is read as it is then.
  if (st.st_size > 0) out.bytes.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(errno);
    if (n == 0) break;
    out.bytes.append(chunk, static_cast<std::size_t>(n));
  }
  return out;
}

std::optional<std::chrono::system_clock::time_point> ConfinedDir::Modified(
    std::string_view relative) const {
  // Unlike ReadFile, no file-type check follows: a directory below opens read-only too and reports
  // its time.
  const auto fd = openBeneath(relative);
  struct stat st {};
  if (!fd || ::fstat(fd->get(), &st) != 0) return std::nullopt;
  return modificationTime(st);
}

const std::string& ConfinementProblem() {
  static const std::string problem = [] {
    FileDescriptor root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return std::string("cannot open /: ") + std::strerror(errno);
    FileDescriptor probe(openat2(root.get(), ".", O_PATH | O_CLOEXEC, kResolve));
    // Success, or a failure other than ENOSYS and EPERM, counts as working: only those two mean
    // openat2 itself is missing or filtered.
    if (probe || (errno != ENOSYS && errno != EPERM)) return std::string();
    return std::string("openat2 is not available (") + std::strerror(errno) +
           "): every file below -mount is refused";
  }();
  return problem;
}

}  // namespace tessarind::sources
