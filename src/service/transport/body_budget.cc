#include "service/transport/body_budget.h"

#include <algorithm>
#include <utility>

namespace tessarind::service {

BodyBudget::Share::~Share() { budget_.release(*this); }

bool BodyBudget::Share::ask(std::size_t n, std::function<void()> granted) {
  BodyBudget& b = budget_;
  Granted others;
  {
    std::lock_guard lock(b.mu_);
    if (b.overBudget_ == this || (b.line_.empty() && b.held_ + n <= b.size_)) {
      b.grant(*this, n);
      return true;
    }
    b.line_.push_back({this, n, std::move(granted)});
    b.heldByWaiters_ += held_;
    others = b.pump();
  }
  // This ask may have been granted at once by the pump: it then runs its own
  // callback like any other, which only posts.
  for (auto& f : others) f();
  return false;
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

std::size_t BodyBudget::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::size_t BodyBudget::waiting() const {
  std::lock_guard lock(mu_);
  return line_.size();
}

void BodyBudget::grant(Share& s, std::size_t n) {
  s.held_ += n;
  held_ += n;
  if (held_ > size_ && overBudget_ == nullptr) overBudget_ = &s;
}

BodyBudget::Granted BodyBudget::pump() {
  Granted granted;
  while (!line_.empty()) {
    Ask& first = line_.front();
    const bool fits = overBudget_ == nullptr && held_ + first.n <= size_;
    const bool stalled = held_ == heldByWaiters_;
    if (!fits && !stalled) break;
    heldByWaiters_ -= first.share->held_;
    grant(*first.share, first.n);
    granted.push_back(std::move(first.granted));
    line_.pop_front();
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
      heldByWaiters_ -= s.held_;
      dropped = std::move(it->granted);
      line_.erase(it);
    }
    held_ -= s.held_;
    s.held_ = 0;
    if (overBudget_ == &s) overBudget_ = nullptr;
    granted = pump();
  }
  for (auto& f : granted) f();
}

}  // namespace tessarind::service
