#pragma once

// The memory that request bodies being read, or read and waiting for their
// handler, may hold at once. A body asks for room before each read from its
// socket; while none is granted its socket is simply not read.
//
// The rule, first come first served:
//  - Bodies ask in order; an ask waits behind every earlier one still
//    waiting, so a large body is not starved by a stream of small ones.
//  - The first in line is granted when its room fits in what the budget has
//    left.
//  - It is also granted when nothing held could ever be given back without a
//    grant: every byte held belongs to bodies that are themselves waiting
//    (this includes nothing held at all, and the asker holding everything).
//    Bodies growing piece by piece (chunked ones) may otherwise each hold a
//    part of the budget and wait for one another for ever.
//  - A body granted room beyond the budget that way is the one body over
//    budget: it is granted every later ask at once, until it ends. Nobody
//    else is granted anything while the budget stays overdrawn.
// So a body larger than the whole budget is read when it can be read alone,
// bodies that hold room and are not waiting (being read, or handed to a
// handler) always make progress or end by their read timeout, and what
// bodies hold stays within the budget plus one body.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "operations/body_room.h"

namespace tessarind::service {

class BodyBudget {
 public:
  // One body's share of the budget: what it holds, given back when it ends.
  class Share final : public operations::BodyRoom {
   public:
    ~Share() override;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    // Asks for `n` more bytes: true when they are held at once; otherwise
    // `granted` runs once they are (on the thread that gave room back, with no
    // lock held: it should only post), unless the share ends first.
    bool ask(std::size_t n, std::function<void()> granted) override;
    // The budget's size.
    std::size_t most() const override { return budget_.size_; }
    std::size_t held() const;

   private:
    friend class BodyBudget;
    explicit Share(BodyBudget& budget) : budget_(budget) {}
    BodyBudget& budget_;
    std::size_t held_ = 0;  // guarded by the budget's lock
  };

  explicit BodyBudget(std::size_t size) : size_(size) {}
  ~BodyBudget();  // drops the waiting asks: their callbacks never run
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  std::unique_ptr<Share> open() { return std::unique_ptr<Share>(new Share(*this)); }
  // Bytes held by all shares, and how many asks wait.
  std::size_t held() const;
  std::size_t waiting() const;

 private:
  struct Ask {
    Share* share;
    std::size_t n;
    std::function<void()> granted;
  };
  using Granted = std::vector<std::function<void()>>;

  void grant(Share& s, std::size_t n);
  // Grants the asks in line that may be granted now; gives their callbacks.
  Granted pump();
  void release(Share& s);

  const std::size_t size_;
  mutable std::mutex mu_;
  std::size_t held_ = 0;
  std::size_t heldByWaiters_ = 0;
  std::deque<Ask> line_;
  const Share* overBudget_ = nullptr;
};

}  // namespace tessarind::service
