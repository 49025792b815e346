#pragma once

// The client addresses whose image jobs ended workers lately, and whether an
// address's jobs are to run apart from the others' (on a worker of their
// own, so that its crashes cost that worker and not the pool's capacity).
// An address is marked once `crashes` of its jobs have ended their workers
// within `window`, and stays marked until `window` after the last. A mark
// sets the address apart only while the jobs that other addresses ran to
// their end since its first counted crash outnumber its own: an address
// that carries every request, or most of them (a proxy in front, the Unix
// socket), is never set apart, since that would put nearly every client on
// one worker. Bounded in count (the address whose last crash is the oldest
// goes first) and in time (an address is forgotten `window` after its last
// crash); not synchronised: its owner holds a lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace tessarind::service {

class CrashingClients {
 public:
  using Clock = std::chrono::steady_clock;

  CrashingClients(std::size_t capacity, std::size_t crashes, Clock::duration window)
      : capacity_(capacity), crashes_(crashes), window_(window) {}

  // A job from `address` ended its worker at `now`.
  void crashed(std::string_view address, Clock::time_point now);
  // A job from `address` ran to its end: its worker answered.
  void finished(std::string_view address);
  // The jobs from `address` run apart at `now`.
  bool apart(std::string_view address, Clock::time_point now);
  // The jobs of some address run apart at `now`.
  bool anyApart(Clock::time_point now);

 private:
  struct Entry {
    std::string address;
    std::deque<Clock::time_point> crashes;  // the last few, oldest first
    std::uint64_t othersFrom = 0;           // finished_ when its first crash was counted
    std::uint64_t own = 0;                  // its jobs that finished since
  };
  void expire(Clock::time_point now);
  bool isApart(const Entry& e) const;

  std::size_t capacity_;
  std::size_t crashes_;
  Clock::duration window_;
  std::uint64_t finished_ = 0;  // the jobs of every address that ran to their end
  std::vector<Entry> entries_;
};

}  // namespace tessarind::service
