#pragma once
// Counts events per key (a user name, a client address, a mail address) over a
// sliding window, in memory, for the brute-force limits of log-in and e-mail
// codes. One process holds the counters; they start empty at every start.
#include <chrono>
#include <cstddef>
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
  void Clear(const std::string& key);

  static Clock DefaultClock();

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Entry {
    std::deque<TimePoint> events;  // oldest first, none older than one window
    TimePoint full_until{};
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

}  // namespace utils
