#include "sources/fetch_slots.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace tessarind::sources {

// A place in a line: an address's group, or (in the turns only) the line of
// an origin passed over.
struct FetchSlots::Node {
  Group* group = nullptr;
  Line* line = nullptr;
};

// One address's waiting fetches to one origin, in the order they came.
struct FetchSlots::Queue {
  PartyRef origin;
  Group* group;
  std::list<Queue*>::iterator at;  // its place among the group's queues
  std::list<Ticket> tickets;
};

// One address's queues in a line, taken in turn.
struct FetchSlots::Group {
  PartyRef address;
  Line* owner;
  std::list<Node>::iterator at;  // its place in the owner's line
  std::list<Queue*> ring;
  std::unordered_map<const Party*, std::unique_ptr<Queue>> queues;  // by origin
};

// Groups (and, for the turns, origins' lines) taken in turn. An origin's
// line holds the fetches to that origin which were passed over, by address.
struct FetchSlots::Line {
  PartyRef origin = nullptr;  // null for the turns
  Line* owner = nullptr;      // the turns, for an origin's line
  std::list<Node>::iterator at;
  std::list<Node> ring;
  std::unordered_map<const Party*, std::unique_ptr<Group>> groups;  // by address
  std::unordered_map<const Party*, std::unique_ptr<Line>> lines;    // by origin; the turns only
};

FetchSlots::FetchSlots(std::size_t slots)
    : slots_(std::max<std::size_t>(slots, 1)),
      share_(std::max<std::size_t>(slots_ / 4, 1)),
      reserve_(slots_ / 16),
      turns_(std::make_unique<Line>()) {}

FetchSlots::~FetchSlots() = default;

namespace {

// Puts the front of `ring` at its back: its turn is taken.
template <class T>
void rotate(std::list<T>& ring) {
  ring.splice(ring.end(), ring, ring.begin());
}

}  // namespace

FetchSlots::Ticket FetchSlots::wait(std::string_view address, std::string_view origin) {
  PartyRef a = &*addresses_.try_emplace(std::string(address)).first;
  PartyRef o = &*origins_.try_emplace(std::string(origin)).first;
  auto& group = turns_->groups[&a->second];
  if (!group) {
    group = std::make_unique<Group>(Group{a, turns_.get(), {}, {}, {}});
    group->at = turns_->ring.insert(turns_->ring.end(), Node{group.get(), nullptr});
  }
  auto& queue = group->queues[&o->second];
  if (!queue) {
    queue = std::make_unique<Queue>(Queue{o, group.get(), {}, {}});
    queue->at = group->ring.insert(group->ring.end(), queue.get());
  }
  const Ticket t = ++last_;
  queue->tickets.push_back(t);
  tickets_.emplace(t, Ticketed{a, o, queue.get(), std::prev(queue->tickets.end())});
  ++waiting_;
  if (a->second.waiting++ == 0) ++waitingAddresses_;
  if (o->second.waiting++ == 0) ++waitingOrigins_;
  return t;
}

std::optional<FetchSlots::Ticket> FetchSlots::next() {
  if (held_ >= slots_ || waiting_ == 0) return std::nullopt;
  if (auto t = pick(/*strict=*/true)) return t;
  // Everyone who waits is over a share: the shares are set aside.
  return pick(/*strict=*/false);
}

void FetchSlots::leave(Ticket t) {
  const auto it = tickets_.find(t);
  if (it == tickets_.end()) return;
  Ticketed& ticket = it->second;
  if (ticket.queue) {
    unwait(ticket);
  } else {
    --held_;
    --ticket.address->second.held;
    --ticket.origin->second.held;
  }
  const PartyRef a = ticket.address, o = ticket.origin;
  tickets_.erase(it);
  forget(addresses_, a);
  forget(origins_, o);
}

bool FetchSlots::addressPassed(const Party& p, bool strict) const noexcept {
  return strict && p.held >= share_ && waitingAddresses_ > (p.waiting > 0 ? 1u : 0u);
}

bool FetchSlots::originPassed(const Party& p, bool strict) const noexcept {
  if (p.held < share_) return false;
  return slots_ - held_ <= reserve_ || (strict && waitingOrigins_ > (p.waiting > 0 ? 1u : 0u));
}

std::optional<FetchSlots::Ticket> FetchSlots::pick(bool strict) {
  std::list<Node>& ring = turns_->ring;
  for (std::size_t steps = ring.size(); steps > 0 && !ring.empty(); --steps) {
    const Node n = ring.front();
    rotate(ring);
    if (auto t = n.group ? fromGroup(*n.group, strict) : fromLine(*n.line, strict)) return t;
  }
  return std::nullopt;
}

// An address in the turns: its next origin that may be served. The queues
// of the origins passed over move to their origins' lines (the group may
// end with them).
std::optional<FetchSlots::Ticket> FetchSlots::fromGroup(Group& g, bool strict) {
  if (addressPassed(g.address->second, strict)) return std::nullopt;
  for (std::size_t steps = g.ring.size(); steps > 0; --steps) {
    Queue& q = *g.ring.front();
    rotate(g.ring);
    if (!originPassed(q.origin->second, strict)) return take(q);
    const bool last = g.ring.size() == 1;
    passOver(q);
    if (last) break;  // the group went with its last queue
  }
  return std::nullopt;
}

// An origin's line: its next address that may be served.
std::optional<FetchSlots::Ticket> FetchSlots::fromLine(Line& line, bool strict) {
  if (originPassed(line.origin->second, strict)) return std::nullopt;
  for (std::size_t steps = line.ring.size(); steps > 0; --steps) {
    Group& g = *line.ring.front().group;
    rotate(line.ring);
    if (!addressPassed(g.address->second, strict)) return take(*g.ring.front());
  }
  return std::nullopt;
}

FetchSlots::Ticket FetchSlots::take(Queue& q) {
  const Ticket t = q.tickets.front();
  Ticketed& ticket = tickets_.at(t);
  unwait(ticket);
  ++held_;
  ++ticket.address->second.held;
  ++ticket.origin->second.held;
  return t;
}

void FetchSlots::passOver(Queue& q) {
  const PartyRef address = q.group->address;
  auto& line = turns_->lines[&q.origin->second];
  if (!line) {
    line = std::make_unique<Line>();
    line->origin = q.origin;
    line->owner = turns_.get();
    line->at = turns_->ring.insert(turns_->ring.end(), Node{nullptr, line.get()});
  }
  auto& group = line->groups[&address->second];
  if (!group) {
    group = std::make_unique<Group>(Group{address, line.get(), {}, {}, {}});
    group->at = line->ring.insert(line->ring.end(), Node{group.get(), nullptr});
  }
  auto& target = group->queues[&q.origin->second];
  if (!target) {
    target = std::make_unique<Queue>(Queue{q.origin, group.get(), {}, {}});
    target->at = group->ring.insert(group->ring.end(), target.get());
  }
  // Each ticket moves once: a line of passed-over fetches is never left for
  // the turns again.
  for (const Ticket t : q.tickets) tickets_.at(t).queue = target.get();
  target->tickets.splice(target->tickets.end(), q.tickets);
  dropQueue(q);
}

void FetchSlots::unwait(Ticketed& t) {
  Queue& q = *t.queue;
  q.tickets.erase(t.at);
  t.queue = nullptr;
  --waiting_;
  if (--t.address->second.waiting == 0) --waitingAddresses_;
  if (--t.origin->second.waiting == 0) --waitingOrigins_;
  if (q.tickets.empty()) dropQueue(q);
}

// Ends an empty queue, and the group and the origin's line it leaves empty.
void FetchSlots::dropQueue(Queue& q) {
  Group& g = *q.group;
  g.ring.erase(q.at);
  g.queues.erase(&q.origin->second);  // q ends here
  if (!g.ring.empty()) return;
  Line& line = *g.owner;
  line.ring.erase(g.at);
  line.groups.erase(&g.address->second);  // g ends here
  if (!line.owner || !line.ring.empty()) return;
  Line& turns = *line.owner;
  turns.ring.erase(line.at);
  turns.lines.erase(&line.origin->second);  // line ends here
}

void FetchSlots::forget(Parties& parties, PartyRef party) {
  if (party->second.held == 0 && party->second.waiting == 0)
    parties.erase(parties.find(party->first));
}

}  // namespace tessarind::sources
