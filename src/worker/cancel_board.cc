/*
 * Creates and maps a shared block of 64-bit atomic cells. Create makes an anonymous memory file
 * sized for the cells and maps it through Open, while Open maps a descriptor from another process
 * once its size is checked. A board owns its mapping and, when made by Create, its descriptor;
 * moves hand both over and leave the source empty.
 */
#include "worker/cancel_board.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tessarind::worker {
namespace {

// Two processes map the same cells, so an atomic that relied on a lock inside one process could
// not work; each cell must be lock-free.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "cells are shared between processes");

// Bytes the mapping spans: 4 cells of 8 bytes give 32.
std::size_t bytesFor(std::size_t cells) { return cells * sizeof(std::atomic<std::uint64_t>); }

tl::unexpected<std::string> failure(const char* what) {
  return tl::unexpected(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

CancelBoard::CancelBoard(operations::FileDescriptor fd, void* map, std::size_t cells) noexcept
    : fd_(std::move(fd)), cells_(static_cast<std::atomic<std::uint64_t>*>(map)), count_(cells) {}

CancelBoard::CancelBoard(CancelBoard&& other) noexcept
    : fd_(std::move(other.fd_)),
      cells_(std::exchange(other.cells_, nullptr)),
      count_(std::exchange(other.count_, 0)) {}

CancelBoard& CancelBoard::operator=(CancelBoard&& other) noexcept {
  if (this != &other) {
    unmap();
    fd_ = std::move(other.fd_);
    cells_ = std::exchange(other.cells_, nullptr);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

CancelBoard::~CancelBoard() { unmap(); }

void CancelBoard::unmap() noexcept {
  if (cells_) ::munmap(cells_, bytesFor(count_));
  cells_ = nullptr;
}

tl::expected<CancelBoard, std::string> CancelBoard::Create(std::size_t cells) {
  operations::FileDescriptor fd(::memfd_create("tessarind-cancel", MFD_CLOEXEC));
  if (!fd) return failure("memfd_create");
  // A new memory file is empty and reads as zeros once extended, so every cell starts at 0.
  if (::ftruncate(fd.get(), static_cast<off_t>(bytesFor(cells))) != 0) return failure("ftruncate");
  // Open returns a board with no descriptor; the created descriptor is moved in only when the
  // mapping succeeded.
  return Open(fd.get(), cells).map([&](CancelBoard board) {
    board.fd_ = std::move(fd);
    return board;
  });
}

tl::expected<CancelBoard, std::string> CancelBoard::Open(int fd, std::size_t cells) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failure("fstat");
  // Rejects zero cells and a file shorter than the cells need, such as 3 cells over a 16-byte
  // file.
  if (cells == 0 || static_cast<std::size_t>(st.st_size) < bytesFor(cells))
    return tl::unexpected(std::string("the cancel board is too small"));
  void* map = ::mmap(nullptr, bytesFor(cells), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return failure("mmap");
  return CancelBoard(operations::FileDescriptor(), map, cells);
}

}  // namespace tessarind::worker
