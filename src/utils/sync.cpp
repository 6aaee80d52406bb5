#include "utils/sync.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "utils/guard.h"
#include "utils/settings.h"

namespace utils {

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
  auto limit = std::chrono::milliseconds(GetSettings().sidework_wait_ms);
  if (!wg.WaitFor(limit))
    SPDLOG_WARN("answer sent after {} ms with {} side task(s) still running", limit.count(),
                wg.Pending());
}

TaskPool::TaskPool(std::string name, size_t threads, size_t capacity)
    : name_(std::move(name)), capacity_(capacity) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

TaskPool::~TaskPool() {
  Stop();
}

void TaskPool::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void TaskPool::Post(std::function<void()> task) {
  std::unique_lock lock(mu_);
  not_full_.wait(lock, [&] { return stopping_ || queue_.size() < capacity_; });
  if (stopping_) return;
  queue_.push_back(std::move(task));
  lock.unlock();
  not_empty_.notify_one();
}

bool TaskPool::TryPost(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (stopping_ || queue_.size() >= capacity_) return false;
  queue_.push_back(std::move(task));
  lock.unlock();
  not_empty_.notify_one();
  return true;
}

void TaskPool::Run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mu_);
      not_empty_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    not_full_.notify_one();
    Guard(name_, task);
    task = nullptr;  // what it captured goes before it counts as finished
    std::lock_guard lock(mu_);
    --running_;
    ++finished_;
    if (running_ == 0 && queue_.empty()) idle_.notify_all();
  }
}

TaskPool::Load TaskPool::WaitIdleUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  idle_.wait_until(lock, deadline, [&] { return running_ == 0 && queue_.empty(); });
  return {queue_.size(), running_, finished_};
}

TaskPool& SideWork() {
  static TaskPool pool("sidework", static_cast<size_t>(GetSettings().sidework_threads),
                       static_cast<size_t>(GetSettings().sidework_queue));
  return pool;
}

TaskPool& Outbound() {
  static TaskPool pool("outbound",
                       static_cast<size_t>(std::max<int64_t>(1, GetSettings().outbound_threads)),
                       static_cast<size_t>(std::max<int64_t>(1, GetSettings().outbound_queue)));
  return pool;
}

bool GoOutbound(std::string_view what, std::function<void()> fn) {
  if (Outbound().TryPost(std::move(fn))) return true;
  SPDLOG_ERROR("{} dropped: the outbound queue is full", what);
  return false;
}

std::chrono::milliseconds OutboundWait() {
  return std::chrono::milliseconds(std::max<int64_t>(0, GetSettings().outbound_wait_ms));
}

void Go(std::function<void()> fn, std::shared_ptr<WaitGroup> wg) {
  if (!wg) {
    SideWork().Post(std::move(fn));
    return;
  }
  AddSync(*wg);
  SideWork().Post([fn = std::move(fn), wg] {
    struct Done {
      WaitGroup& g;
      ~Done() { DoneSync(g); }
    } done{*wg};
    fn();
  });
}

}  // namespace utils
