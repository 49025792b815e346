#pragma once

// The image requests in flight and the libvips concurrency each is given
// (-adapt-concurrency): the processors the service uses divided by the
// requests between the start and the end of their processing, at least 1.

#include <atomic>
#include <cstdint>

namespace tessarind::service {

class InFlightImages;

// One image request counted in flight, from InFlightImages::adapt until this
// value goes, and the libvips concurrency it was given. A move hands the
// count over.
class AdaptedConcurrency {
 public:
  AdaptedConcurrency(AdaptedConcurrency&& other) noexcept;
  AdaptedConcurrency& operator=(AdaptedConcurrency&&) = delete;
  ~AdaptedConcurrency();

  std::int64_t value() const noexcept { return value_; }

 private:
  friend class InFlightImages;
  AdaptedConcurrency(InFlightImages* counter, std::int64_t value) noexcept
      : counter_(counter), value_(value) {}

  InFlightImages* counter_;  // null once the count was handed over
  std::int64_t value_;
};

class InFlightImages {
 public:
  // `processors`: the processors the service uses (at least 1 is assumed).
  explicit InFlightImages(int processors) noexcept : processors_(processors) {}
  InFlightImages(const InFlightImages&) = delete;
  InFlightImages& operator=(const InFlightImages&) = delete;

  // Counts an image request in and gives its libvips concurrency.
  AdaptedConcurrency adapt() noexcept;
  // The image requests between the start and the end of their processing.
  std::int64_t count() const noexcept { return count_.load(); }

 private:
  friend class AdaptedConcurrency;
  const int processors_;
  std::atomic<std::int64_t> count_{0};
};

}  // namespace tessarind::service
