#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace models {

// Whether the database is worth trying. A database that stops answering (a
// stalled host or disk, a process stopped dead) costs each statement sent to it
// a whole time-out; were every request to find that out for itself, every
// worker would sit in one while the queue behind them grows. Once a try has
// failed slowly the gate is shut: tries are refused at once (and answered
// busy), except one probe per `every`, and the first answer that comes opens it
// again. Failures that come at once (a refused connection, a killed one) cost
// nothing and leave it open. Times are passed in, so it is tested without a clock.
class OutageGate {
 public:
  using Clock = std::chrono::steady_clock;

  explicit OutageGate(Clock::duration every) : every_(every.count()) {}

  // Whether a try may go to the database now: always while the gate is open;
  // while it is shut, one caller per `every` (the probe).
  bool MayTry(Clock::time_point now) {
    if (!shut_.load(std::memory_order_acquire)) return true;
    const int64_t t = now.time_since_epoch().count();
    int64_t next = next_probe_.load(std::memory_order_relaxed);
    while (t >= next)
      if (next_probe_.compare_exchange_weak(next, t + every_, std::memory_order_acq_rel))
        return true;
    return false;
  }

  // A try that ended in a connection-level failure after `took`.
  void Failed(Clock::time_point now, Clock::duration took) {
    if (took.count() < every_) return;
    const int64_t t = now.time_since_epoch().count() + every_;
    int64_t next = next_probe_.load(std::memory_order_relaxed);
    while (next < t && !next_probe_.compare_exchange_weak(next, t, std::memory_order_acq_rel)) {
    }
    shut_.store(true, std::memory_order_release);
  }

  // The database answered.
  void Answered() {
    if (shut_.load(std::memory_order_relaxed)) shut_.store(false, std::memory_order_release);
  }

  bool Shut() const { return shut_.load(std::memory_order_acquire); }

 private:
  const int64_t every_;
  std::atomic<bool> shut_{false};
  std::atomic<int64_t> next_probe_{0};
};

}  // namespace models
