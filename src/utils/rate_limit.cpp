/*
 * Implements the in-memory limiters declared in rate_limit.h. Each public method reads the
 * injected clock first, then takes the one mutex for all keys. The Locked helpers assume that
 * mutex is held. SweepLocked runs at most once per window, from Add, TryAdd and Fail, and drops
 * entries that no longer hold anything.
 */
#include "utils/rate_limit.h"

#include <algorithm>

namespace utils {

SlidingWindow::SlidingWindow(size_t limit, std::chrono::seconds window, Clock clock)
    : limit_(std::max<size_t>(limit, 1)), window_(window), clock_(std::move(clock)) {}

SlidingWindow::Clock SlidingWindow::DefaultClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

// Drops events that are a full window old, then reports whether the key is full. The key counts as
// full while a mark is pending or when it still holds limit events.
bool SlidingWindow::FullLocked(Entry& e, TimePoint now) {
  while (!e.events.empty() && e.events.front() + window_ <= now) e.events.pop_front();
  return now < e.full_until || e.events.size() >= limit_;
}

// For example, with limit 3 and a window of 60 s, events at 0, 10 and 20 s set full_until to 80 s.
// At 65 s the event from 0 s has aged out, but the key stays full until 80 s.
void SlidingWindow::AddLocked(Entry& e, TimePoint now) {
  FullLocked(e, now);
  e.events.push_back(now);
  if (e.events.size() >= limit_) {
    e.full_before = e.full_until;
    e.full_until = now + window_;
  }
  // Past the limit only the newest events matter.
  while (e.events.size() > limit_) e.events.pop_front();
}

void SlidingWindow::SweepLocked(TimePoint now) {
  if (now < next_sweep_) return;
  next_sweep_ = now + window_;
  for (auto it = entries_.begin(); it != entries_.end();) {
    // FullLocked also prunes old events, so an entry that only held stale events is erased here.
    if (!FullLocked(it->second, now) && it->second.events.empty())
      it = entries_.erase(it);
    else
      ++it;
  }
}

void SlidingWindow::Add(const std::string& key) {
  const TimePoint now = clock_();
  std::lock_guard lock(mu_);
  SweepLocked(now);
  AddLocked(entries_[key], now);
}

bool SlidingWindow::TryAdd(const std::string& key) {
  const TimePoint now = clock_();
  std::lock_guard lock(mu_);
  SweepLocked(now);
  Entry& e = entries_[key];
  if (FullLocked(e, now)) return false;
  AddLocked(e, now);
  return true;
}

bool SlidingWindow::Full(const std::string& key) {
  const TimePoint now = clock_();
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  return it != entries_.end() && FullLocked(it->second, now);
}

void SlidingWindow::Remove(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.events.empty()) return;
  Entry& e = it->second;
  // The mark this event set goes with it; an earlier event's mark comes back.
  if (e.full_until == e.events.back() + window_) e.full_until = e.full_before;
  e.events.pop_back();
}

void SlidingWindow::Clear(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

Backoff::Backoff(size_t free, std::chrono::seconds window, std::chrono::seconds max_delay,
                 Clock clock)
    : free_(std::max<size_t>(free, 1)),
      window_(window),
      max_delay_(std::max(max_delay, std::chrono::seconds(1))),
      clock_(std::move(clock)) {}

std::chrono::seconds Backoff::DelayAfter(size_t failures) const {
  if (failures < free_) return std::chrono::seconds(0);
  // Doubling stops long before it could overflow: the bound is reached first.
  const size_t doublings = std::min<size_t>(failures - free_, 30);
  // With free 3, the third failure gives 1 s, the fourth 2 s and the fifth 4 s, always capped at
  // max_delay.
  return std::min(std::chrono::seconds(int64_t{1} << doublings), max_delay_);
}

void Backoff::AgeLocked(Entry& e, TimePoint now) const {
  if (e.failures && e.last_failure + window_ <= now) e.failures = 0;
}

void Backoff::SweepLocked(TimePoint now) {
  if (now < next_sweep_) return;
  next_sweep_ = now + window_;
  for (auto it = entries_.begin(); it != entries_.end();) {
    AgeLocked(it->second, now);
    if (it->second.failures == 0 && it->second.next_try <= now)
      it = entries_.erase(it);
    else
      ++it;
  }
}

int64_t Backoff::TryTake(const std::string& key) {
  const TimePoint now = clock_();
  std::lock_guard lock(mu_);
  SweepLocked(now);
  auto it = entries_.find(key);
  // An unknown key may always try, and no entry is created for it.
  if (it == entries_.end()) return 0;
  Entry& e = it->second;
  AgeLocked(e, now);
  if (now < e.next_try) {
    // Whole seconds, rounded up: a caller that waits this long gets its turn.
    const auto left = std::chrono::ceil<std::chrono::seconds>(e.next_try - now);
    return std::max<int64_t>(left.count(), 1);
  }
  // Takes the turn: the next try must wait the current delay. While failures are below free, that
  // delay is zero.
  e.next_try = now + DelayAfter(e.failures);
  return 0;
}

void Backoff::Fail(const std::string& key) {
  const TimePoint now = clock_();
  std::lock_guard lock(mu_);
  SweepLocked(now);
  Entry& e = entries_[key];
  AgeLocked(e, now);
  ++e.failures;
  e.last_failure = now;
  // The larger value is kept, so a turn that TryTake already reserved is not shortened.
  e.next_try = std::max(e.next_try, now + DelayAfter(e.failures));
}

}  // namespace utils
