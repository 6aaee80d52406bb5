/*
 * Runs background tasks on fixed-size thread pools with bounded queues, and lets a request wait
 * for the tasks it registered on a WaitGroup. Post wraps a registered task so the group is counted
 * down however the task ends, then tries Enqueue. When the queue refuses, it either runs the task
 * on the caller's thread or drops it and counts the drop. Worker threads in Run take tasks in FIFO
 * order and keep the queue wait, running and finished counts under the pool's one mutex. SideWork
 * and Outbound are process-wide pools built on first use from the settings then in force.
 */
#include "utils/sync.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "utils/guard.h"
#include "utils/settings.h"

namespace utils {

// The counter never goes below zero, so a Done on a drained group leaves it at 0. Reaching zero
// wakes every waiter: after Add(2), the second Done wakes WaitFor.
void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
  if (count_ <= 0) {
    count_ = 0;
    cv_.notify_all();
  }
}

void WaitGroup::Done() {
  Add(-1);
}

bool WaitGroup::WaitFor(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return count_ == 0; });
}

int WaitGroup::Pending() const {
  std::lock_guard lock(mu_);
  return count_;
}

void AddSync(WaitGroup& wg, int n) {
  wg.Add(n);
}
void DoneSync(WaitGroup& wg) {
  wg.Done();
}

void WaitSync(WaitGroup& wg) {
  // The limit is read from the settings in force at each call. A timeout only logs, and the caller
  // goes on.
  auto limit = std::chrono::milliseconds(GetSettings().sidework_wait_ms);
  if (!wg.WaitFor(limit))
    SPDLOG_WARN("answer sent after {} ms with {} side task(s) still running", limit.count(),
                wg.Pending());
}

TaskPool::TaskPool(std::string name, size_t threads, size_t capacity)
    : name_(std::move(name)), capacity_(capacity) {
  threads_.reserve(threads);
  // Each thread captures this, which is why the pool cannot be copied. The threads start at once
  // and block in Run until a task arrives.
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

TaskPool::~TaskPool() {
  Stop();
}

void TaskPool::Stop() {
  {
    std::lock_guard lock(mu_);
    // A second Stop, or the destructor after an explicit Stop, returns here without joining again.
    if (stopping_) return;
    stopping_ = true;
  }
  // Workers leave Run only once the queue is empty, so everything already queued still runs before
  // the joins return.
  not_empty_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

bool TaskPool::Enqueue(std::function<void()>& task, bool& stopping) {
  std::unique_lock lock(mu_);
  stopping = stopping_;
  // The task is moved only on success, which lets Post still run it or drop it afterwards. A
  // capacity of 0 refuses every task.
  if (stopping_ || queue_.size() >= capacity_) return false;
  queue_.push_back({std::move(task), std::chrono::steady_clock::now()});
  lock.unlock();
  not_empty_.notify_one();
  return true;
}

bool TaskPool::TryPost(std::function<void()> task) {
  bool stopping;
  return Enqueue(task, stopping);
}

bool TaskPool::Post(std::string_view what, WhenFull when_full, std::function<void()> task,
                    std::shared_ptr<WaitGroup> wg) {
  if (wg) {
    AddSync(*wg);
    task = [task = std::move(task), wg] {
      struct Done {
        WaitGroup& g;
        // A destructor rather than a call after task(), so the group is counted down even when the
        // task throws.
        ~Done() { DoneSync(g); }
      } done{*wg};
      task();
    };
  }
  bool stopping;
  if (Enqueue(task, stopping)) return true;
  // A stopping pool never runs the task on the caller's thread; the task is dropped just as a
  // full-queue task is under kDrop.
  if (when_full == WhenFull::kRunHere && !stopping) {
    // Guarded as on the pool's own threads: the caller goes on whatever the task does.
    Guard(name_, task);
    return true;
  }
  const size_t dropped = ++dropped_;
  SPDLOG_WARN("{} dropped: the {} pool is {} ({} dropped so far)", what, name_,
              stopping ? "stopping" : "full", dropped);
  // Never run: its registration ends here, or the answer would wait for it.
  if (wg) DoneSync(*wg);
  return false;
}

size_t TaskPool::Dropped() const {
  return dropped_.load();
}

void TaskPool::Run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      not_empty_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // The queue is empty here only when stopping_ ended the wait, so this is the one way a
      // worker exits.
      if (queue_.empty()) return;
      task = std::move(queue_.front().task);
      waited_ += std::chrono::steady_clock::now() - queue_.front().at;
      queue_.pop_front();
      ++running_;
    }
    Guard(name_, task);
    task = nullptr;  // what it captured goes before it counts as finished
    std::lock_guard lock(mu_);
    --running_;
    ++finished_;
    // Only a task that finishes with nothing running and nothing queued wakes WaitIdleUntil.
    if (running_ == 0 && queue_.empty()) idle_.notify_all();
  }
}

TaskPool::Load TaskPool::WaitIdleUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  idle_.wait_until(lock, deadline, [&] { return running_ == 0 && queue_.empty(); });
  return {queue_.size(), running_, finished_, waited_};
}

TaskPool::Load TaskPool::Now() {
  std::lock_guard lock(mu_);
  return {queue_.size(), running_, finished_, waited_};
}

namespace {

// The pool a test put in place of the process's own side-work pool.
std::atomic<TaskPool*> side_work_stand_in{nullptr};

// The logger's registry is made before a process-wide pool, so that it is torn
// down after it: at exit the pool's stop runs what is still queued, and those
// tasks log.
bool LoggerBeforePool() {
  static_cast<void>(spdlog::default_logger_raw());
  return true;
}

}  // namespace

TaskPool& SideWork() {
  if (TaskPool* stand_in = side_work_stand_in.load()) return *stand_in;
  static const bool logger_first = LoggerBeforePool();
  static_cast<void>(logger_first);
  static TaskPool pool("sidework", static_cast<size_t>(GetSettings().sidework_threads),
                       static_cast<size_t>(GetSettings().sidework_queue));
  return pool;
}

ScopedSideWork::ScopedSideWork(size_t threads, size_t capacity)
    : pool_("sidework", threads, capacity) {
  side_work_stand_in.store(&pool_);
}

ScopedSideWork::~ScopedSideWork() {
  side_work_stand_in.store(nullptr);
  pool_.Stop();
}

TaskPool& Outbound() {
  static const bool logger_first = LoggerBeforePool();
  static_cast<void>(logger_first);
  static TaskPool pool("outbound",
                       static_cast<size_t>(std::max<int64_t>(1, GetSettings().outbound_threads)),
                       static_cast<size_t>(std::max<int64_t>(1, GetSettings().outbound_queue)));
  return pool;
}

TaskPool& PoolOf(Pool pool) {
  return pool == Pool::kOutbound ? Outbound() : SideWork();
}

std::chrono::milliseconds OutboundWait() {
  // A negative setting becomes 0, so there is no wait at all.
  return std::chrono::milliseconds(std::max<int64_t>(0, GetSettings().outbound_wait_ms));
}

bool Go(Pool pool, std::string_view what, WhenFull when_full, std::function<void()> fn,
        std::shared_ptr<WaitGroup> wg) {
  return PoolOf(pool).Post(what, when_full, std::move(fn), std::move(wg));
}

}  // namespace utils
