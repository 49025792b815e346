#pragma once

// Where the service asks a worker process to stop a job: memory both share,
// one cell for each job the worker runs at once, holding the id of the job
// to stop in that place. The worker's cancellations follow their cell (see
// imaging::Cancellation), so that no thread of the worker has to listen.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "operations/file_descriptor.h"

namespace tessarind::worker {

class CancelBoard {
 public:
  // A new board of `cells` cells, all 0 (no job has id 0).
  static tl::expected<CancelBoard, std::string> Create(std::size_t cells);
  // The board behind a descriptor a Create made (in another process).
  static tl::expected<CancelBoard, std::string> Open(int fd, std::size_t cells);

  CancelBoard(CancelBoard&& other) noexcept;
  CancelBoard& operator=(CancelBoard&& other) noexcept;
  CancelBoard(const CancelBoard&) = delete;
  CancelBoard& operator=(const CancelBoard&) = delete;
  ~CancelBoard();

  std::atomic<std::uint64_t>& cell(std::size_t i) const { return cells_[i]; }
  std::size_t size() const noexcept { return count_; }
  // The descriptor to hand to the worker; the mapping outlives it.
  int fd() const noexcept { return fd_.get(); }
  void closeDescriptor() noexcept { fd_.reset(); }

 private:
  CancelBoard(operations::FileDescriptor fd, void* map, std::size_t cells) noexcept;
  void unmap() noexcept;

  operations::FileDescriptor fd_;
  std::atomic<std::uint64_t>* cells_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace tessarind::worker
