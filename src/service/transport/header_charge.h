#pragma once

// What a request's header fields count against the server's total while the
// request holds them: their counted size (name, value and 32 bytes a field,
// as HTTP/2 counts a header list), which bounds the memory they take (see
// Headers::Memory).

#include <atomic>
#include <cstddef>
#include <utility>

namespace tessarind::service {

class HeaderCharge {
 public:
  HeaderCharge() = default;
  // Charges nothing yet to `total`, which must outlive the charge.
  explicit HeaderCharge(std::atomic<std::size_t>& total) noexcept : total_(&total) {}
  HeaderCharge(HeaderCharge&& o) noexcept
      : total_(std::exchange(o.total_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}
  HeaderCharge& operator=(HeaderCharge&& o) noexcept {
    if (this != &o) {
      release();
      total_ = std::exchange(o.total_, nullptr);
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  HeaderCharge(const HeaderCharge&) = delete;
  HeaderCharge& operator=(const HeaderCharge&) = delete;
  ~HeaderCharge() { release(); }

  void add(std::size_t n) noexcept {
    bytes_ += n;
    if (total_) total_->fetch_add(n, std::memory_order_relaxed);
  }
  // The fields are gone: nothing is charged any longer.
  void release() noexcept {
    if (total_) total_->fetch_sub(bytes_, std::memory_order_relaxed);
    bytes_ = 0;
  }
  std::size_t bytes() const noexcept { return bytes_; }

 private:
  std::atomic<std::size_t>* total_ = nullptr;
  std::size_t bytes_ = 0;
};

// The counted size of one header field.
constexpr std::size_t fieldCost(std::size_t nameSize, std::size_t valueSize) noexcept {
  return nameSize + valueSize + 32;
}

}  // namespace tessarind::service
