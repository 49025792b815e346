#include "service/transport/request_body.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tessarind::service {

void RequestBody::addPiece(std::size_t n) {
  pieces_.push_back({std::make_unique_for_overwrite<char[]>(n), n, 0});
}

char* RequestBody::end() noexcept {
  return pieces_.empty() ? nullptr : pieces_.back().bytes.get() + pieces_.back().used;
}

std::size_t RequestBody::room() const noexcept {
  return pieces_.empty() ? 0 : pieces_.back().capacity - pieces_.back().used;
}

void RequestBody::filled(std::size_t n) noexcept {
  pieces_.back().used += n;
  size_ += n;
}

operations::Expected<std::size_t> RequestBody::read(char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n && readPiece_ < pieces_.size()) {
    const Piece& p = pieces_[readPiece_];
    const std::size_t k = std::min(n - got, p.used - readAt_);
    std::memcpy(buf + got, p.bytes.get() + readAt_, k);
    got += k;
    readAt_ += k;
    if (readAt_ == p.used) {
      ++readPiece_;
      readAt_ = 0;
    }
  }
  if (got == 0 && n > 0 && cut_) return operations::Fail(*cut_);
  return got;
}

operations::BodyReader RequestBody::reader(std::shared_ptr<RequestBody> body) {
  return [body = std::move(body)](char* buf, std::size_t n) { return body->read(buf, n); };
}

}  // namespace tessarind::service
