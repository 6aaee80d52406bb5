#pragma once
// Counts events per key (a user name, a client address, a mail address) over a
// sliding window, in memory, for the brute-force limits of log-in and e-mail
// codes. One process holds the counters; they start empty at every start.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace utils {

class SlidingWindow {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `limit` events per `window`; a limit below 1 counts as 1. The clock is
  // injectable so tests can move time without sleeping.
  SlidingWindow(size_t limit, std::chrono::seconds window, Clock clock = DefaultClock());

  // Counts one event. A key whose count within the window reaches the limit
  // stays full for one whole window from that event, whatever ages out meanwhile.
  void Add(const std::string& key);
  // Counts the event only when the key is not full; says whether it was counted.
  bool TryAdd(const std::string& key);
  bool Full(const std::string& key);
  // Takes back the key's newest event (one that TryAdd counted for an attempt
  // that turned out not to be one), with the fullness it caused.
  void Remove(const std::string& key);
  void Clear(const std::string& key);

  static Clock DefaultClock();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Entry {
    std::deque<TimePoint> events;  // oldest first, none older than one window
    TimePoint full_until{};
    TimePoint full_before{};  // full_until before the newest event set it (for Remove)
  };
  bool FullLocked(Entry& e, TimePoint now);
  void AddLocked(Entry& e, TimePoint now);
  // Drops keys with nothing left to remember, so a flood of distinct keys
  // costs memory for one window only.
  void SweepLocked(TimePoint now);

  const size_t limit_;
  const std::chrono::seconds window_;
  const Clock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  TimePoint next_sweep_{};
};

// Slows the guessing of one key that many clients share (a user name) without
// ever shutting it: after `free` failures, each within `window` of the one
// before, a try must wait 1 s after the latest failure, then 2 s, 4 s, ... up
// to `max_delay`. A try that goes ahead takes the key's turn for the present
// delay, so tries at the same moment wait as well. Nothing sleeps: the caller
// answers a try that came too early.
class Backoff {
 public:
  using Clock = SlidingWindow::Clock;

  Backoff(size_t free, std::chrono::seconds window, std::chrono::seconds max_delay,
          Clock clock = SlidingWindow::DefaultClock());

  // 0 when a try may go ahead now; otherwise the seconds it must still wait.
  int64_t TryTake(const std::string& key);
  // Counts one failed try.
  void Fail(const std::string& key);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Entry {
    size_t failures = 0;
    TimePoint last_failure{};
    TimePoint next_try{};
  };
  std::chrono::seconds DelayAfter(size_t failures) const;
  void AgeLocked(Entry& e, TimePoint now) const;
  void SweepLocked(TimePoint now);

  const size_t free_;
  const std::chrono::seconds window_;
  const std::chrono::seconds max_delay_;
  const Clock clock_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  TimePoint next_sweep_{};
};

}  // namespace utils
