#pragma once

// A directory through which only what lies below it can be opened. The
// kernel resolves each path beneath the directory (openat2 with
// RESOLVE_BENEATH and RESOLVE_NO_MAGICLINKS): symbolic links are followed
// while every step stays inside, and ".." above the directory, absolute
// links, links leading out and /proc magic links are refused. Without
// openat2 (an older kernel, or a seccomp filter refusing it) nothing opens:
// there is no lexical fallback.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "operations/file_descriptor.h"

namespace tessarind::sources {

using operations::FileDescriptor;

// A regular file read whole, with the modification time of the descriptor
// it was read through.
struct FileContents {
  std::string bytes;
  std::chrono::system_clock::time_point modified{};
};

class ConfinedDir {
 public:
  // Opens the directory at `path` (following links in `path` itself); the
  // error number on failure.
  static tl::expected<ConfinedDir, std::error_code> Open(const std::string& path);

  // Reads the regular file at `relative` below the directory, whole. Fails
  // (with the error number) when the path leaves the directory, names no
  // regular file (a directory, a FIFO, a device), cannot be read, or when
  // openat2 is unavailable (ENOSYS, EPERM).
  tl::expected<FileContents, std::error_code> ReadFile(std::string_view relative) const;
  // The modification time of the file at `relative` below the directory;
  // nullopt when it cannot be had.
  std::optional<std::chrono::system_clock::time_point> Modified(std::string_view relative) const;

 private:
  explicit ConfinedDir(FileDescriptor fd) : fd_(std::move(fd)) {}
  tl::expected<FileDescriptor, std::error_code> openBeneath(std::string_view relative) const;

  FileDescriptor fd_;
};

// Why confined opening cannot work in this process ("" when it can): tried
// once, on the first call.
const std::string& ConfinementProblem();

}  // namespace tessarind::sources
