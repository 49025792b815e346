/*
 * Runs posted tasks on threads that start only when no waiting thread can take them, up to max_.
 * Each thread takes tasks until the queue stays empty for idle_, or until stopping with nothing
 * left. It then files its own list iterator in ended_, and the next post joins it through reap.
 * join stops new work and waits for every thread, and the destructor calls it. All shared state is
 * guarded by mu_.
 */
#include "service/transport/fetch_pool.h"

#include <utility>
#include <vector>

namespace tessarind::service {

// A limit of zero becomes one, so queued work always gets a thread.
FetchPool::FetchPool(unsigned maxThreads, std::chrono::milliseconds idle)
    : max_(maxThreads == 0 ? 1 : maxThreads), idle_(idle) {}

FetchPool::~FetchPool() { join(); }

void FetchPool::post(std::function<void()> task) {
  reap();
  std::lock_guard lock(mu_);
  if (stopping_) return;
  queue_.push_back(std::move(task));
  // No thread starts if waiting threads are at least as many as queued tasks, or if live threads
  // (started less ended) already reach max_.
  if (waiting_ >= queue_.size() || threads_.size() - ended_.size() >= max_) {
    wake_.notify_one();
    return;
  }
  // The thread's own iterator is set before it runs: it starts under our lock.
  threads_.emplace_back();
  const auto self = std::prev(threads_.end());
  *self = std::thread([this, self] { run(self); });
}

void FetchPool::run(std::list<std::thread>::iterator self) {
  std::unique_lock lock(mu_);
  for (;;) {
    ++waiting_;
    const bool woken = wake_.wait_for(lock, idle_, [this] { return stopping_ || !queue_.empty(); });
    --waiting_;
    // A timeout with an empty queue ends the thread, and so does stopping, but only once the queue
    // is drained.
    if (queue_.empty() && (stopping_ || !woken)) break;
    if (queue_.empty()) continue;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before the lock is taken again
    lock.lock();
  }
  // A thread cannot join itself, so it is joined later, by reap or join.
  ended_.push_back(self);
}

void FetchPool::reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;  // join takes every thread itself
    for (const auto it : ended_) {
      done.push_back(std::move(*it));
      threads_.erase(it);
    }
    ended_.clear();
  }
  for (auto& t : done) t.join();
}

void FetchPool::join() {
  {
    std::lock_guard lock(mu_);
    // A second join returns at once.
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  wake_.notify_all();
  for (;;) {
    std::list<std::thread> all;
    {
      std::lock_guard lock(mu_);
      all.swap(threads_);
      ended_.clear();
    }
    if (all.empty()) return;
    for (auto& t : all) t.join();
  }
}

std::size_t FetchPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size() - ended_.size();
}

}  // namespace tessarind::service
