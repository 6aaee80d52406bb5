#include "models/chatMessage/message_batch.h"

#include <algorithm>
#include <map>

#include "models/chatMessage/chat_message.h"
#include "utils/common.h"

namespace models::chatMessage {

BatchFold Fold(const std::vector<Pending*>& batch, const std::vector<int64_t>& ids,
               const std::string& today) {
  // Keyed by the number, so rows are locked in the order the database keeps them.
  std::map<int64_t, VisiterChange> visiters;
  std::map<int64_t, DayCount> days;
  BatchFold out;
  for (size_t i = 0; i < batch.size(); ++i) {
    const Pending& p = *batch[i];
    VisiterChange& v = visiters[utils::GetInt(p.visiter_id)];
    v.id = p.visiter_id;
    utils::Row record = p.record;
    record["id"] = std::to_string(ids[i]);
    // Messages are in their order of arrival: the last one is what the row shows.
    v.message = VisiterMessage(record);
    ++v.unread;
    if (utils::Field(record, "receive_type") == "1") v.agent = utils::Field(record, "receive_id");
    v.seen = std::max(v.seen, p.visiter_seen);
    days[p.count_tenant] += ChatCount(p.count_kind, p.count_visiter, today);
    if (auto city = CityOf(p, ids[i])) out.cities.push_back(std::move(*city));
  }
  for (auto& [id, change] : visiters) out.visiters.push_back(std::move(change));
  out.days.assign(days.begin(), days.end());
  return out;
}

std::optional<CityMessage> CityOf(const Pending& p, int64_t id) {
  if (utils::Field(p.record, "receive_type") != "1") return std::nullopt;
  auto [province, city] = VisiterPlace(p.count_visiter);
  return CityMessage{id,
                     p.visiter_id,
                     utils::Field(p.record, "business_id"),
                     utils::Field(p.record, "create_time"),
                     std::move(province),
                     std::move(city)};
}

Batcher::Coming& Batcher::Coming::operator=(Coming&& o) noexcept {
  if (this != &o) {
    Release();
    batcher_ = std::exchange(o.batcher_, nullptr);
  }
  return *this;
}

void Batcher::Coming::Release() {
  if (!batcher_) return;
  {
    std::lock_guard lock(batcher_->mu_);
    --batcher_->coming_;
  }
  batcher_->work_.notify_one();
  batcher_ = nullptr;
}

Batcher::Batcher(Store store, std::function<Limits()> limits)
    : store_(std::move(store)), limits_(std::move(limits)), thread_([this] { Run(); }) {}

Batcher::~Batcher() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  work_.notify_one();
  thread_.join();
}

Batcher::Coming Batcher::Expect() {
  std::lock_guard lock(mu_);
  ++coming_;
  return Coming(this);
}

uint64_t Batcher::Enqueued() const {
  std::lock_guard lock(mu_);
  return enqueued_;
}

void Batcher::Submit(Pending& message, Coming& ticket, std::chrono::steady_clock::duration wait) {
  // The job owns its copy: a sender that gives up waiting leaves it to its batch.
  auto job = std::make_shared<Job>(Job{std::move(message)});
  const Limits limits = limits_();
  std::unique_lock lock(mu_);
  // The ticket is given back under the same lock that queues the message:
  // the thread never sees neither.
  if (ticket.batcher_ == this) {
    ticket.batcher_ = nullptr;
    --coming_;
  }
  if (queue_.size() >= std::max<size_t>(limits.queue, 1)) {
    lock.unlock();
    work_.notify_one();
    message.error = kBatchBusy;
    return;
  }
  queue_.push_back(job);
  ++enqueued_;
  work_.notify_one();
  if (done_.wait_for(lock, wait, [&] { return job->done; })) {
    message.id = job->message.id;
    message.error = std::move(job->message.error);
    message.repeated = job->message.repeated;
    return;
  }
  // Still in line, it never reaches the database; taken, its batch may yet
  // store it. Either way this sender is answered now.
  if (!job->taken) queue_.erase(std::find(queue_.begin(), queue_.end(), job));
  message.id = 0;
  message.error = kBatchBusy;
}

void Batcher::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, nothing left
    const Limits limits = limits_();
    const size_t max_rows = std::max<size_t>(limits.max_rows, 1);
    const auto window_end = std::chrono::steady_clock::now() + limits.window;
    std::vector<std::shared_ptr<Job>> jobs;
    for (;;) {
      while (!queue_.empty() && jobs.size() < max_rows) {
        jobs.push_back(std::move(queue_.front()));
        queue_.pop_front();
        jobs.back()->taken = true;
      }
      // Full, or nothing more on its way: the batch leaves now.
      if (jobs.size() >= max_rows || coming_ == 0 || stop_) break;
      if (!work_.wait_until(lock, window_end,
                            [&] { return !queue_.empty() || coming_ == 0 || stop_; }))
        break;  // the window is over
    }
    std::vector<Pending*> batch;
    for (auto& job : jobs) batch.push_back(&job->message);
    lock.unlock();
    store_(batch);
    lock.lock();
    for (auto& job : jobs) job->done = true;
    done_.notify_all();
  }
}

}  // namespace models::chatMessage
