/*
 * A bounded queue of hub events between the I/O threads and the event task, and its producers
 * never block. A push fills the free slots and parks the rest with a resume callback. Each pop
 * refills the queue from parked batches in arrival order, and once a batch's last event is queued
 * it runs that batch's resume outside the lock. Pop waits, TryPop returns at once, and PopFor
 * waits up to a limit.
 */
#include "hub/hub.h"

namespace hub {

// Never destroyed: the event task and I/O threads may still use it while the
// process exits.
EventQueue& Msg = *new EventQueue(10);

bool EventQueue::PushAsync(std::vector<Event> evs, std::function<void()> resume) {
  std::unique_lock lock(mu_);
  std::deque<Event> rest(std::make_move_iterator(evs.begin()), std::make_move_iterator(evs.end()));
  bool added = false;
  // While anything is parked, a new batch goes wholly behind it so that no event overtakes earlier
  // ones. For example, with capacity 10, 9 queued and 3 pushed, 1 is queued, 2 are parked and the
  // push returns false.
  if (parked_.empty()) {
    while (!rest.empty() && queue_.size() < capacity_) {
      queue_.push_back(std::move(rest.front()));
      rest.pop_front();
      added = true;
    }
  }
  bool done = rest.empty();
  if (!done) parked_.push_back(Parked{std::move(rest), std::move(resume)});
  lock.unlock();
  if (added) not_empty_.notify_one();
  return done;
}

std::vector<std::function<void()>> EventQueue::RefillLocked() {
  std::vector<std::function<void()>> due;
  while (queue_.size() < capacity_ && !parked_.empty()) {
    Parked& p = parked_.front();
    queue_.push_back(std::move(p.events.front()));
    p.events.pop_front();
    if (p.events.empty()) {
      if (p.resume) due.push_back(std::move(p.resume));
      parked_.pop_front();
    }
  }
  return due;
}

Event EventQueue::TakeLocked(std::unique_lock<std::mutex>& lock) {
  Event ev = std::move(queue_.front());
  queue_.pop_front();
  // Refilling on each pop keeps the queue full while batches wait. The resumes run after
  // unlocking, so one that pushes again does not deadlock on mu_.
  auto due = RefillLocked();
  lock.unlock();
  // A resume only re-arms a paused reader on its own strand; it never waits.
  for (auto& r : due) r();
  return ev;
}

Event EventQueue::Pop() {
  std::unique_lock lock(mu_);
  not_empty_.wait(lock, [&] { return !queue_.empty(); });
  return TakeLocked(lock);
}

std::optional<Event> EventQueue::TryPop() {
  std::unique_lock lock(mu_);
  if (queue_.empty()) return std::nullopt;
  return TakeLocked(lock);
}

std::optional<Event> EventQueue::PopFor(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  if (!not_empty_.wait_for(lock, wait, [&] { return !queue_.empty(); })) return std::nullopt;
  return TakeLocked(lock);
}

size_t EventQueue::Size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace hub
