/*
 * Each query first forgets addresses whose last crash is a window old. Crashed records crash times
 * per address and keeps only the last `crashes` of them. Finished counts completed jobs both
 * overall and per tracked address, so isApart can weigh an address's own completions against
 * everyone else's since its first counted crash.
 */
#include "service/workers/crashing_clients.h"

#include <algorithm>

namespace tessarind::service {

void CrashingClients::expire(Clock::time_point now) {
  std::erase_if(entries_, [&](const Entry& e) { return e.crashes.back() + window_ <= now; });
}

bool CrashingClients::isApart(const Entry& e) const {
  // Marked only once its last `crashes` crashes all fall within one window.
  if (e.crashes.size() < crashes_ || e.crashes.back() - e.crashes.front() > window_) return false;
  // Example: finished_ was 10 at its first crash and is 30 now, with 5 of its own. Others are 15,
  // more than 5, so it is apart.
  const std::uint64_t others = finished_ - e.othersFrom - e.own;
  return others > e.own;
}

void CrashingClients::crashed(std::string_view address, Clock::time_point now) {
  expire(now);
  if (capacity_ == 0 || crashes_ == 0) return;
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.address == address; });
  if (it == entries_.end()) {
    if (entries_.size() >= capacity_) {
      entries_.erase(std::min_element(
          entries_.begin(), entries_.end(),
          [](const Entry& a, const Entry& b) { return a.crashes.back() < b.crashes.back(); }));
    }
    entries_.push_back({std::string(address), {}, finished_, 0});
    it = entries_.end() - 1;
  }
  it->crashes.push_back(now);
  while (it->crashes.size() > crashes_) it->crashes.pop_front();
}

void CrashingClients::finished(std::string_view address) {
  ++finished_;
  for (Entry& e : entries_)
    if (e.address == address) ++e.own;
}

bool CrashingClients::apart(std::string_view address, Clock::time_point now) {
  expire(now);
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return e.address == address && isApart(e); });
}

bool CrashingClients::anyApart(Clock::time_point now) {
  expire(now);
  return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return isApart(e); });
}

}  // namespace tessarind::service
