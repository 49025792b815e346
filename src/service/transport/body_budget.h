#pragma once

// The memory that request bodies being read, or read and waiting for their
// handler, may hold at once (and, as a budget of its own, the bytes fetched
// from elsewhere). A body asks for room before each read from its socket;
// while none is granted its socket is simply not read.
//
// The rule, first come first served among the clients within their shares:
//  - Bodies ask in order; an ask waits behind every earlier one still
//    waiting, so a large body is not starved by a stream of small ones.
//  - Shares by client address: while asks from two or more addresses wait,
//    an address holding more than a quarter of the budget is passed over
//    (its asks keep their place) until it holds less. An address alone may
//    use the whole budget; room already held is never taken back.
//  - The first ask in line not passed over is granted when its room fits in
//    what the budget has left.
//  - It is also granted when nothing held could ever be given back without a
//    grant: every byte held belongs to bodies that are themselves waiting
//    (this includes nothing held at all, and the asker holding everything).
//    Bodies growing piece by piece (chunked ones) may otherwise each hold a
//    part of the budget and wait for one another for ever. When every
//    waiting address is over its share, the shares are set aside for this.
//  - A body granted room beyond the budget that way is the one body over
//    budget: it is granted every later ask at once, until it ends. Nobody
//    else is granted anything while the budget stays overdrawn.
// So a body larger than the whole budget is read when it can be read alone,
// bodies that hold room and are not waiting (being read, or handed to a
// handler) always make progress or end by their read timeout, one client
// holding room it does not use can keep the others only from the part of
// the budget it already holds, and what bodies hold stays within the budget
// plus one body (plus what shares hold unasked, see Share::hold).

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "operations/body_room.h"

namespace tessarind::service {

class BodyBudget {
  // An address with shares: what they hold, and how many of its asks wait.
  struct Client {
    std::size_t shares = 0;
    std::size_t held = 0;
    std::size_t waiting = 0;
  };

 public:
  // The part of the budget one address may hold while other addresses wait.
  static constexpr std::size_t kShareDivisor = 4;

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
    // Holds `n` bytes at once, whatever the budget has left: bytes that came
    // without being asked for (a protocol let the client send them), counted
    // while held so that the others wait for them.
    void hold(std::size_t n);
    // Gives back `n` of the bytes hold() took.
    void giveBack(std::size_t n);
    // The budget's size.
    std::size_t most() const override { return budget_.size_; }
    std::size_t held() const;

   private:
    friend class BodyBudget;
    Share(BodyBudget& budget, Client& client, std::string address)
        : budget_(budget), client_(client), address_(std::move(address)) {}
    BodyBudget& budget_;
    Client& client_;
    std::string address_;
    // Guarded by the budget's lock: all it holds, and of that what hold() took.
    std::size_t held_ = 0;
    std::size_t unasked_ = 0;
  };

  explicit BodyBudget(std::size_t size) : size_(size) {}
  ~BodyBudget();  // drops the waiting asks: their callbacks never run
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // A share for a body of the client at `address` ("ip", or the same text
  // for every request of one Unix socket).
  std::unique_ptr<Share> open(std::string_view address = {});
  // Bytes held by all shares, and how many asks wait.
  std::size_t held() const;
  std::size_t waiting() const;
  // Bytes held by the shares of `address`.
  std::size_t heldBy(std::string_view address) const;

 private:
  struct Ask {
    Share* share;
    std::size_t n;
    std::function<void()> granted;
  };
  using Granted = std::vector<std::function<void()>>;

  void grant(Share& s, std::size_t n);
  void leaveLine(std::deque<Ask>::iterator it);
  // Grants the asks in line that may be granted now; gives their callbacks
  // (`self`'s own ask, granted here, is not among them: it is reported).
  Granted pump(const Share* self = nullptr, bool* selfGranted = nullptr);
  void release(Share& s);

  const std::size_t size_;
  mutable std::mutex mu_;
  std::size_t held_ = 0;
  std::size_t heldByWaiters_ = 0;
  std::deque<Ask> line_;
  const Share* overBudget_ = nullptr;
  std::unordered_map<std::string, Client> clients_;  // every address with a share
  std::size_t waitingClients_ = 0;                   // addresses with an ask in line
};

}  // namespace tessarind::service
