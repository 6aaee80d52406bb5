#include "utils/rate_limit.h"

#include <algorithm>

namespace utils {

SlidingWindow::SlidingWindow(size_t limit, std::chrono::seconds window, Clock clock)
    : limit_(std::max<size_t>(limit, 1)), window_(window), clock_(std::move(clock)) {}

SlidingWindow::Clock SlidingWindow::DefaultClock() {
  return [] { return std::chrono::steady_clock::now(); };
}

bool SlidingWindow::FullLocked(Entry& e, TimePoint now) {
  while (!e.events.empty() && e.events.front() + window_ <= now) e.events.pop_front();
  return now < e.full_until || e.events.size() >= limit_;
}

void SlidingWindow::AddLocked(Entry& e, TimePoint now) {
  FullLocked(e, now);
  e.events.push_back(now);
  if (e.events.size() >= limit_) e.full_until = now + window_;
  // Past the limit only the newest events matter.
  while (e.events.size() > limit_) e.events.pop_front();
}

void SlidingWindow::SweepLocked(TimePoint now) {
  if (now < next_sweep_) return;
  next_sweep_ = now + window_;
  for (auto it = entries_.begin(); it != entries_.end();) {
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

void SlidingWindow::Clear(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

}  // namespace utils
