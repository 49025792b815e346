/*
 * Holds a request body in heap pieces that are filled in order, either through end/room/filled or
 * through write, and replayed in order by read. fill_ indexes the piece being filled; readPiece_
 * and readAt_ give the reader's position. reader wraps read in a lambda that shares ownership of
 * the body.
 */
#include "service/transport/request_body.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace tessarind::service {

void RequestBody::addPiece(std::size_t n) {
  if (n == 0) return;
  pieces_.push_back({std::make_unique_for_overwrite<char[]>(n), n, 0});
  capacity_ += n;
  // A new piece becomes the fill target only when the current one is full; filled leaves the last
  // full piece in place when there is no next one.
  if (pieces_[fill_].used == pieces_[fill_].capacity) fill_ = pieces_.size() - 1;
}

char* RequestBody::end() noexcept {
  return room() == 0 ? nullptr : pieces_[fill_].bytes.get() + pieces_[fill_].used;
}

std::size_t RequestBody::room() const noexcept {
  return fill_ < pieces_.size() ? pieces_[fill_].capacity - pieces_[fill_].used : 0;
}

void RequestBody::filled(std::size_t n) noexcept {
  Piece& p = pieces_[fill_];
  p.used += n;
  size_ += n;
  if (p.used == p.capacity && fill_ + 1 < pieces_.size()) ++fill_;
}

std::size_t RequestBody::write(const char* data, std::size_t n) noexcept {
  std::size_t done = 0;
  while (done < n && room() > 0) {
    const std::size_t k = std::min(n - done, room());
    std::memcpy(end(), data + done, k);
    filled(k);
    done += k;
  }
  return done;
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
  // A cut is reported only once every held byte has been read; until then an empty result means
  // the end of the body.
  if (got == 0 && n > 0 && cut_) return operations::Fail(*cut_);
  return got;
}

operations::BodyReader RequestBody::reader(std::shared_ptr<RequestBody> body) {
  return [body = std::move(body)](char* buf, std::size_t n) { return body->read(buf, n); };
}

}  // namespace tessarind::service
