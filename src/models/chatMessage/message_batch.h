#pragma once
// Group commit of chat messages. Stored one by one, every message would cost a
// transaction of its own (its row, its visitor's row, its tenant's day) and a
// commit that waits for the disk; the database, not the server, would set the
// pace. Messages that arrive together are stored together instead: one
// multi-row INSERT, one UPDATE of their visitors' rows and one upsert of their
// tenants' days, in one transaction. Each sender is answered only once the
// commit that holds its message is done.
//
// One thread stores the batches, in the order the messages arrived: a
// sender's messages keep their order, within a batch and across batches. It
// is no pool's thread, so a request worker (or a side task: the robot's
// answer) that waits for its batch never waits for work of its own pool.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "models/chatMessage/statistics.h"
#include "utils/value.h"

namespace models::chatMessage {

// One message on its way to the store, and what became of it.
struct Pending {
  utils::Row record;       // the chat_message row, without its id
  std::string visiter_id;  // the visitor whose row follows the message
  std::string client_msg_id;
  uint64_t visiter_seen = 0;  // see Sending
  // The tenant's day that counts the message, and how (see StatisticsChat).
  int64_t count_tenant = 0;
  std::string count_kind;
  utils::Row count_visiter;

  // The outcome: the new id, or the error; `repeated` when the sender's
  // client message id was taken already (nothing written).
  int64_t id = 0;
  utils::Error error;
  bool repeated = false;
};

// What a batch does to the rows its messages share, folded: per visitor, the
// last message's copy, one unread more per message, the agent it last wrote
// to (empty: none in the batch) and the newest presence stamp (0: none); per
// tenant, the day's counts summed; the visitors' messages for their city slots. Visitors and
// tenants in ascending order, so that batches lock rows in one order.
struct VisiterChange {
  std::string id;
  std::string message;  // JSON text of the last message's visitor copy
  int64_t unread = 0;
  std::string agent;
  uint64_t seen = 0;
};
struct BatchFold {
  std::vector<VisiterChange> visiters;
  std::vector<std::pair<int64_t, DayCount>> days;
  std::vector<CityMessage> cities;  // the visitors' messages, in order
};
// A message as its city slot counts it, stored as `id`: only a visitor's
// message to an agent counts.
std::optional<CityMessage> CityOf(const Pending& message, int64_t id);
// `ids[i]` is the stored id of `batch[i]`; `today` the day that counts them.
BatchFold Fold(const std::vector<Pending*>& batch, const std::vector<int64_t>& ids,
               const std::string& today);

// Gathers messages into batches and hands each to `store`, on a thread of its
// own. A batch leaves as soon as nothing more is waiting to join it (no
// message queued and none announced with Expect), when it is full, or when
// its window ends; a lone message on an idle server leaves at once.
class Batcher {
 public:
  struct Limits {
    size_t max_rows = 64;
    std::chrono::milliseconds window{2};
    size_t queue = 4096;  // messages waiting at most; more are refused busy
  };
  // Stores a batch and sets each message's outcome.
  using Store = std::function<void(std::vector<Pending*>& batch)>;

  Batcher(Store store, std::function<Limits()> limits);
  ~Batcher();  // stores what is queued, then stops
  Batcher(const Batcher&) = delete;
  Batcher& operator=(const Batcher&) = delete;

  // A message on its way: while one is out, the batch being gathered waits
  // for it (up to its window). Given back by Submit, or when dropped (a
  // message refused before it is stored).
  class Coming {
   public:
    Coming() = default;
    explicit Coming(Batcher* b) : batcher_(b) {}
    Coming(Coming&& o) noexcept : batcher_(std::exchange(o.batcher_, nullptr)) {}
    Coming& operator=(Coming&& o) noexcept;
    ~Coming() { Release(); }
    void Release();

   private:
    friend class Batcher;
    Batcher* batcher_ = nullptr;
  };
  Coming Expect();

  // Stores the message (moved from) in a batch and waits for its outcome
  // (id, error, repeated) at most `wait`;
  // past it (or with the queue full) the message fails as a lost connection
  // would: withdrawn when it is still queued, else its batch may yet store it
  // (a try again under its client message id finds it).
  void Submit(Pending& message, Coming& ticket, std::chrono::steady_clock::duration wait);

  // Messages queued since the start (tests wait for one to be in line).
  uint64_t Enqueued() const;

 private:
  struct Job {
    Pending message;
    bool taken = false;
    bool done = false;
  };
  void Run();

  const Store store_;
  const std::function<Limits()> limits_;
  mutable std::mutex mu_;
  std::condition_variable work_;  // the thread: a message queued or announced
  std::condition_variable done_;  // the senders: a batch is done
  std::deque<std::shared_ptr<Job>> queue_;
  size_t coming_ = 0;
  uint64_t enqueued_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

// The process's batcher of chat messages (AddMessage's), started on first
// use; message_batch_ms and message_batch_max are read for every batch.
Batcher& Messages();

// The error of a message its batch could not take or store in time.
inline constexpr const char* kBatchBusy =
    "Error 2013 (HY000): the message store did not answer in time";

}  // namespace models::chatMessage
