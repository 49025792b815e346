#pragma once

// Room for bytes before they are kept: the memory a remote fetch holds (its
// response headers and body) is asked of the service's budget piece by
// piece, as an upload's is.

#include <cstddef>
#include <functional>

namespace tessarind::operations {

// Room for the response bytes of one exchange, headers and body, asked for
// in pieces before they are kept.
// `ask(n, granted)` is true when `n` more bytes are held at once; otherwise
// `granted` runs once they are, later and from another thread (it only
// posts), and the transfer waits paused until then. The room stays held by
// whoever gave it; the client never gives it back.
class BodyRoom {
 public:
  virtual ~BodyRoom() = default;
  virtual bool ask(std::size_t n, std::function<void()> granted) = 0;
  // The most one body may hold in this room (its whole budget); 0: no bound.
  // A fetch without a size limit of its own stops there.
  virtual std::size_t most() const { return 0; }
};

}  // namespace tessarind::operations
