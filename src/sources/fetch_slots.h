#pragma once

// The HTTP client's exchange slots and the fetches waiting for one, served
// fairly between client addresses and between origins:
//  - Waiting fetches are taken in turn: client addresses one after another,
//    and within an address its origins one after another, each address's
//    fetches to one origin in the order they came.
//  - Shares: while fetches of two or more addresses wait, an address
//    holding a quarter of the slots or more is passed over (its fetches keep
//    their place). Likewise an origin (scheme://host:port) while fetches to
//    other origins wait. An address or an origin alone may use every slot,
//    and when every one that waits is over its share the shares are set
//    aside: no slot stays free while a fetch waits for it.
//  - The last sixteenth of the slots is kept for origins below their share:
//    an origin that never answers can hold all the others, but a fetch to
//    another origin still starts at once.
// Fetches of an origin passed over leave their address's turn for a line of
// their origin's own (its addresses again in turn), which takes one turn
// among the addresses: so a turn never looks at the same refused fetch
// twice. Taking the next fetch looks, besides the fetches it moves (each
// moves once), at the few addresses and origins over their share (at most
// four of each hold a quarter), however many fetches wait; only lines of
// many origins that each once held a quarter, holding nothing but fetches
// of addresses over their share, would be looked at one by one.
// Not thread-safe: the client's loop alone uses it.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessarind::sources {

class FetchSlots {
 public:
  using Ticket = std::uint64_t;  // one fetch, waiting or holding a slot

  // `slots`: how many fetches may hold a slot at once (at least 1).
  explicit FetchSlots(std::size_t slots);
  ~FetchSlots();
  FetchSlots(const FetchSlots&) = delete;
  FetchSlots& operator=(const FetchSlots&) = delete;

  // A fetch of client `address` to `origin` waits its turn.
  Ticket wait(std::string_view address, std::string_view origin);
  // The next fetch to hold a slot, now taken; none when every slot is held,
  // nobody waits, or those who wait must let the slots that are free be.
  std::optional<Ticket> next();
  // A fetch leaves: its place in line, or its slot, is given up. Nothing
  // happens for a ticket that is neither.
  void leave(Ticket t);

  std::size_t waiting() const noexcept { return waiting_; }
  std::size_t held() const noexcept { return held_; }
  // The slots at or beyond which an address or an origin is over its share.
  std::size_t share() const noexcept { return share_; }
  // The slots kept for origins below their share.
  std::size_t reserve() const noexcept { return reserve_; }

 private:
  // An address or an origin: the slots it holds and its fetches waiting.
  struct Party {
    std::size_t held = 0;
    std::size_t waiting = 0;
  };
  struct Queue;
  struct Group;
  struct Line;
  struct Node;
  using Parties = std::unordered_map<std::string, Party>;
  using PartyRef = Parties::value_type*;  // stays valid while the party is in its map

  struct Ticketed {
    PartyRef address;
    PartyRef origin;
    Queue* queue = nullptr;  // where it waits; null while it holds a slot
    std::list<Ticket>::iterator at;
  };

  bool addressPassed(const Party& p, bool strict) const noexcept;
  bool originPassed(const Party& p, bool strict) const noexcept;
  std::optional<Ticket> pick(bool strict);
  std::optional<Ticket> fromGroup(Group& g, bool strict);
  std::optional<Ticket> fromLine(Line& line, bool strict);
  Ticket take(Queue& q);
  void passOver(Queue& q);
  void unwait(Ticketed& t);
  void dropQueue(Queue& q);
  void forget(Parties& parties, PartyRef party);

  const std::size_t slots_;
  const std::size_t share_;
  const std::size_t reserve_;
  std::size_t held_ = 0;
  std::size_t waiting_ = 0;
  std::size_t waitingAddresses_ = 0;
  std::size_t waitingOrigins_ = 0;
  Ticket last_ = 0;
  Parties addresses_;
  Parties origins_;
  std::unordered_map<Ticket, Ticketed> tickets_;
  std::unique_ptr<Line> turns_;  // the addresses, and the lines of origins passed over
};

}  // namespace tessarind::sources
