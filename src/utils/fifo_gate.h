#pragma once
// A gate that lets at most `capacity` holders in at once. The others wait in
// the order they came (a later arrival never overtakes an earlier one), each no
// longer than its own bound, and are refused past it.
//
// The waiting line holds no more than the threads that call Enter: callers are
// pool threads, so the pool bounds it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>

namespace utils {

class FifoGate {
 public:
  explicit FifoGate(size_t capacity);
  FifoGate(const FifoGate&) = delete;
  FifoGate& operator=(const FifoGate&) = delete;

  // Takes a place, waiting behind everyone already waiting for at most `wait`.
  // False when no place came in time (at once when `wait` is not positive and
  // the gate is full or has a waiting line); the caller then holds nothing.
  bool Enter(std::chrono::milliseconds wait);
  // Gives the place back; the longest waiter, if any, takes it over.
  void Leave();

  size_t capacity() const { return capacity_; }
  // Callers waiting right now (for tests that line callers up).
  size_t Waiting() const;

  // A place held for one scope: Enter in the constructor, Leave in the
  // destructor when the place was had.
  class Pass {
   public:
    Pass(FifoGate& gate, std::chrono::milliseconds wait) : gate_(gate), held_(gate.Enter(wait)) {}
    ~Pass() {
      if (held_) gate_.Leave();
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    explicit operator bool() const { return held_; }

   private:
    FifoGate& gate_;
    const bool held_;
  };

 private:
  struct Waiter {
    std::condition_variable cv;
    bool admitted = false;
  };

  mutable std::mutex mu_;
  const size_t capacity_;
  size_t inside_ = 0;
  // Each waiter lives on its own caller's stack until it leaves the line.
  std::list<Waiter*> line_;
};

}  // namespace utils
