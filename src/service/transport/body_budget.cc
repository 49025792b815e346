/*
 * Keeps the waiting line and the counters of a BodyBudget. Each Share's ask is either granted
 * under the lock or queued, and pump then walks the line, granting what the rules allow. Callbacks
 * for other shares' grants are gathered under the lock and run after it is released, since they
 * may reach the budget again. grant, leaveLine, hold, giveBack and release keep held_,
 * heldByWaiters_ and each Client's counts in step, and pump treats held_ == heldByWaiters_ as a
 * stall. All shares of one address count against one Client entry, which is erased when its last
 * share ends.
 */
#include "service/transport/body_budget.h"

#include <algorithm>
#include <utility>

namespace tessarind::service {

BodyBudget::Share::~Share() { budget_.release(*this); }

bool BodyBudget::Share::ask(std::size_t n, std::function<void()> granted) {
  BodyBudget& b = budget_;
  Granted others;
  bool now = false;
  {
    std::lock_guard lock(b.mu_);
    // The one body over budget skips the line and is granted every ask at once.
    if (b.overBudget_ == this) {
      b.grant(*this, n);
      return true;
    }
    b.line_.push_back({this, n, std::move(granted)});
    // While this share waits, the part of its holding that it asked for counts as held by waiters;
    // the unasked part was already counted by hold.
    b.heldByWaiters_ += held_ - unasked_;
    // Only an address's first waiting ask adds to the count of waiting addresses.
    if (client_.waiting++ == 0) ++b.waitingClients_;
    // Passing `this` lets pump report this share's own grant through `now` instead of returning
    // its callback.
    others = b.pump(this, &now);
  }
  for (auto& f : others) f();
  return now;
}

void BodyBudget::Share::hold(std::size_t n) {
  std::lock_guard lock(budget_.mu_);
  held_ += n;
  unasked_ += n;
  client_.held += n;
  budget_.held_ += n;
  // Bytes held unasked are given back only once their body is granted room
  // or ends: for the line they are held by a waiter.
  budget_.heldByWaiters_ += n;
}

void BodyBudget::Share::giveBack(std::size_t n) {
  Granted granted;
  {
    std::lock_guard lock(budget_.mu_);
    // Clamped so that giving back more than hold took cannot underflow: with 100 unasked,
    // giveBack(150) returns 100.
    n = std::min(n, unasked_);
    held_ -= n;
    unasked_ -= n;
    client_.held -= n;
    budget_.held_ -= n;
    budget_.heldByWaiters_ -= n;
    granted = budget_.pump();
  }
  for (auto& f : granted) f();
}

std::size_t BodyBudget::Share::held() const {
  std::lock_guard lock(budget_.mu_);
  return held_;
}

BodyBudget::~BodyBudget() {
  std::deque<Ask> dropped;
  {
    std::lock_guard lock(mu_);
    dropped.swap(line_);
    heldByWaiters_ = 0;
  }
  // A callback may own a share (through its session): it ends here, and
  // gives its room back to this budget, which is still whole.
  dropped.clear();
}

std::unique_ptr<BodyBudget::Share> BodyBudget::open(std::string_view address) {
  std::lock_guard lock(mu_);
  // try_emplace reuses an existing Client or adds a zeroed one; references into an unordered_map
  // stay valid across rehashing, so the Share can keep one.
  auto [it, added] = clients_.try_emplace(std::string(address));
  ++it->second.shares;
  return std::unique_ptr<Share>(new Share(*this, it->second, it->first));
}

std::size_t BodyBudget::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::size_t BodyBudget::waiting() const {
  std::lock_guard lock(mu_);
  return line_.size();
}

std::size_t BodyBudget::heldBy(std::string_view address) const {
  std::lock_guard lock(mu_);
  const auto it = clients_.find(std::string(address));
  return it == clients_.end() ? 0 : it->second.held;
}

void BodyBudget::grant(Share& s, std::size_t n) {
  s.held_ += n;
  s.client_.held += n;
  held_ += n;
  // The first grant that takes held_ past the size marks its share as over budget: size 100, held
  // 90, grant 20 gives 110.
  if (held_ > size_ && overBudget_ == nullptr) overBudget_ = &s;
}

void BodyBudget::leaveLine(std::deque<Ask>::iterator it) {
  Share& s = *it->share;
  // Undoes what ask added on entering the line.
  heldByWaiters_ -= s.held_ - s.unasked_;
  if (--s.client_.waiting == 0) --waitingClients_;
  line_.erase(it);
}

BodyBudget::Granted BodyBudget::pump(const Share* self, bool* selfGranted) {
  Granted granted;
  // With a budget of 1000 and a divisor of 4, an address may hold up to 250 while others wait.
  const std::size_t share = size_ / kShareDivisor;
  while (!line_.empty()) {
    // Stalled means every held byte belongs to a waiting body, which includes nothing held at all
    // (0 == 0).
    const bool stalled = held_ == heldByWaiters_;
    auto first = line_.begin();
    if (waitingClients_ >= 2) {
      first = std::find_if(line_.begin(), line_.end(),
                           [&](const Ask& a) { return a.share->client_.held <= share; });
      // Every address waiting is over its share: only a stall lets one on.
      if (first == line_.end()) {
        if (!stalled) break;
        first = line_.begin();
      }
    }
    const bool fits = overBudget_ == nullptr && held_ + first->n <= size_;
    // Stopping here keeps the order: no ask behind the first eligible one is tried.
    if (!fits && !stalled) break;
    Share& s = *first->share;
    const std::size_t n = first->n;
    // The callback is moved out before leaveLine erases its entry.
    std::function<void()> callback = std::move(first->granted);
    leaveLine(first);
    grant(s, n);
    if (&s == self) {
      *selfGranted = true;
    } else {
      granted.push_back(std::move(callback));
    }
  }
  return granted;
}

void BodyBudget::release(Share& s) {
  Granted granted;
  std::function<void()> dropped;  // may own what owns another share: ends after the lock
  {
    std::lock_guard lock(mu_);
    const auto it =
        std::find_if(line_.begin(), line_.end(), [&](const Ask& a) { return a.share == &s; });
    if (it != line_.end()) {
      dropped = std::move(it->granted);
      leaveLine(it);
    }
    // Removes the unasked bytes that hold counted; if the share was in line, leaveLine already
    // removed its asked part.
    heldByWaiters_ -= s.unasked_;
    held_ -= s.held_;
    s.client_.held -= s.held_;
    s.held_ = 0;
    s.unasked_ = 0;
    // Only the ending share refers to this Client when its last share goes, so erasing it leaves
    // no other share with a dangling reference.
    if (--s.client_.shares == 0) clients_.erase(s.address_);
    if (overBudget_ == &s) overBudget_ = nullptr;
    granted = pump();
  }
  for (auto& f : granted) f();
}

}  // namespace tessarind::service
