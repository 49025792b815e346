#pragma once

// A request body as the server reads it before the handler runs: its bytes
// in pieces, each counted against the body budget while the body lives, and
// the reader the handler gets, which only ever hands out bytes in hand.

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

#include "operations/error.h"
#include "operations/request.h"
#include "service/transport/body_budget.h"

namespace tessarind::service {

// The room a body holds before any of its bytes have come: a small promise,
// so that requests whose bodies never come (heads, streams that send
// nothing) hold little of the budget.
constexpr std::size_t kFirstBodyRoom = 16 << 10;

class RequestBody {
 public:
  explicit RequestBody(std::unique_ptr<BodyBudget::Share> share) : share_(std::move(share)) {}

  // The body's room in the budget; every piece must be granted there first.
  BodyBudget::Share& share() noexcept { return *share_; }
  // Adds an empty piece of `n` bytes, room for which the share holds; the
  // pieces fill in the order they came.
  void addPiece(std::size_t n);
  // Where the next bytes go, and how many fit there (in the piece filling).
  char* end() noexcept;
  std::size_t room() const noexcept;
  // The room of every piece not yet full.
  std::size_t free() const noexcept { return capacity_ - size_; }
  // Records `n` bytes written at end().
  void filled(std::size_t n) noexcept;
  // Copies up to `n` bytes in, across pieces; the count copied.
  std::size_t write(const char* data, std::size_t n) noexcept;
  // The bytes held.
  std::size_t size() const noexcept { return size_; }
  // Ends the body short: the reader fails with `why` after the bytes held.
  void cutShort(operations::Failure why) { cut_ = std::move(why); }

  // Hands out the next up to `n` bytes; 0 at the end.
  operations::Expected<std::size_t> read(char* buf, std::size_t n);
  // A request's reader over the body.
  static operations::BodyReader reader(std::shared_ptr<RequestBody> body);

 private:
  struct Piece {
    std::unique_ptr<char[]> bytes;
    std::size_t capacity = 0;
    std::size_t used = 0;
  };
  std::vector<Piece> pieces_;
  std::size_t fill_ = 0;  // the piece filling
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t readPiece_ = 0;  // where the reader is
  std::size_t readAt_ = 0;
  std::optional<operations::Failure> cut_;
  std::unique_ptr<BodyBudget::Share> share_;  // last: the room goes after the pieces
};

}  // namespace tessarind::service
