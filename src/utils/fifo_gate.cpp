#include "utils/fifo_gate.h"

#include <algorithm>

namespace utils {

FifoGate::FifoGate(size_t capacity) : capacity_(std::max<size_t>(1, capacity)) {}

bool FifoGate::Enter(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  // A free place goes to a newcomer only when nobody is waiting for it.
  if (inside_ < capacity_ && line_.empty()) {
    ++inside_;
    return true;
  }
  if (wait.count() <= 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  Waiter me;
  const auto place = line_.insert(line_.end(), &me);
  while (!me.admitted) {
    // A place handed over at the deadline is still taken: Leave has already
    // counted it as ours.
    if (me.cv.wait_until(lock, deadline) == std::cv_status::timeout && !me.admitted) {
      line_.erase(place);
      return false;
    }
  }
  return true;
}

void FifoGate::Leave() {
  std::lock_guard lock(mu_);
  if (line_.empty()) {
    --inside_;
    return;
  }
  // The place passes straight to the first in line, so nobody arriving now
  // can slip in between.
  Waiter* next = line_.front();
  line_.pop_front();
  next->admitted = true;
  next->cv.notify_one();
}

size_t FifoGate::Waiting() const {
  std::lock_guard lock(mu_);
  return line_.size();
}

}  // namespace utils
