#pragma once
// Side work and the wait for it.
//
// A request owns one WaitGroup. Side work that its answer must follow (a push,
// a daily counter) is registered on that group *before* the task is started;
// `Outjson` then waits for the group to drain, so an answer never overtakes
// its own push and never waits for another request's side work.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace utils {

class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  // Waits until the counter is zero; false when the time ran out first.
  bool WaitFor(std::chrono::milliseconds limit);
  int Pending() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

void AddSync(WaitGroup& wg, int n = 1);
void DoneSync(WaitGroup& wg);
// Waits at most `sidework_wait_ms` (default 5000); logs a warning when it gives up.
void WaitSync(WaitGroup& wg);

// What a post does with its task when the pool's queue is full. Nobody ever
// waits for a place: a task waiting on its own pool, or on one that waits on
// it, would hold its thread for good once the queue fills (a stalled database
// is enough), and the hub's event task must never wait at all. So every call
// says what it wants instead.
enum class WhenFull {
  // The calling thread runs the task itself, now. What a request, side or
  // outbound thread does with work that must not be lost; it slows down the
  // caller the way waiting would, and always finishes.
  kRunHere,
  // The task is dropped: logged as a warning and counted (TaskPool::Dropped).
  // For callers that must not take on the work, such as the hub's event task.
  kDrop,
};

// A fixed set of threads draining a bounded FIFO of tasks. Nothing here waits
// for a free place: a full queue refuses (TryPost) or applies WhenFull (Post).
class TaskPool {
 public:
  TaskPool(std::string name, size_t threads, size_t capacity);
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues task; false when the queue is full or the pool has stopped.
  bool TryPost(std::function<void()> task);
  // Queues task, or when that is not possible does what when_full says.
  // `what` names the task in the log. When wg is given, the task is
  // registered on it first and counted done however it ends, run or dropped.
  // True when the task was queued or has run here.
  bool Post(std::string_view what, WhenFull when_full, std::function<void()> task,
            std::shared_ptr<WaitGroup> wg = nullptr);
  // Tasks dropped so far, whether the queue was full or the pool stopping.
  size_t Dropped() const;
  void Stop();

  struct Load {
    size_t queued = 0;
    size_t running = 0;
    uint64_t finished = 0;  // tasks run to their end since the pool started
    // Time the tasks taken so far spent in the queue, all together.
    std::chrono::steady_clock::duration waited{0};
  };
  // The load as it is (WaitIdleUntil without the wait).
  Load Now();
  // Waits until no task is queued or running, or until `deadline` (a past
  // one only looks); returns the load then. Tasks may still be posted.
  Load WaitIdleUntil(std::chrono::steady_clock::time_point deadline);

 private:
  // Moves task into the queue when there is room; leaves it alone otherwise.
  bool Enqueue(std::function<void()>& task, bool& stopping);
  void Run();

  std::string name_;
  size_t capacity_;
  std::atomic<size_t> dropped_{0};
  std::mutex mu_;
  std::condition_variable not_empty_, idle_;
  struct Queued {
    std::function<void()> task;
    std::chrono::steady_clock::time_point at;
  };
  std::deque<Queued> queue_;
  std::chrono::steady_clock::duration waited_{0};
  size_t running_ = 0;
  uint64_t finished_ = 0;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

// The process-wide pool for side work (pushes, statistics, copies):
// `sidework_threads` threads, `sidework_queue` tasks waiting at most.
TaskPool& SideWork();

// Tests: a pool of their own stands in for SideWork() while this lives.
// Made and dropped while no side work is under way.
class ScopedSideWork {
 public:
  ScopedSideWork(size_t threads, size_t capacity);
  ~ScopedSideWork();
  ScopedSideWork(const ScopedSideWork&) = delete;
  ScopedSideWork& operator=(const ScopedSideWork&) = delete;
  TaskPool& pool() { return pool_; }

 private:
  TaskPool pool_;
};

// The process-wide pool for slow calls to outside services (mail, geolocation,
// chatbot, robot search): `outbound_threads` threads, `outbound_queue` tasks
// waiting at most. A service that hangs holds these threads only, never a
// request worker, a push or the hub.
TaskPool& Outbound();

// The pools background work runs on.
enum class Pool {
  kSideWork,  // SideWork(): pushes, statistics, copies
  kOutbound,  // Outbound(): slow calls to outside services; post these with
              // WhenFull::kDrop, a slow call is never taken on by the caller
};
TaskPool& PoolOf(Pool pool);

// The one way to start background work: PoolOf(pool).Post(what, when_full, fn, wg).
bool Go(Pool pool, std::string_view what, WhenFull when_full, std::function<void()> fn,
        std::shared_ptr<WaitGroup> wg = nullptr);

// How long a request worker waits for an outbound call (`outbound_wait_ms`).
std::chrono::milliseconds OutboundWait();

// Runs fn on the outbound pool and waits for its result at most `wait`;
// nothing when the queue was full, fn threw, or the time ran out (fn then
// finishes on its own and its result is dropped).
template <class T>
std::optional<T> AwaitOutbound(std::function<T()> fn,
                               std::chrono::milliseconds wait = OutboundWait()) {
  auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
  std::future<T> result = task->get_future();
  if (!Go(Pool::kOutbound, "awaited outbound call", WhenFull::kDrop, [task] { (*task)(); }))
    return std::nullopt;
  if (result.wait_for(wait) != std::future_status::ready) return std::nullopt;
  try {
    return result.get();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace utils
