// Group commit of chat messages without a database: how a batch is folded
// into one change per visitor row and per tenant's day, and when the batcher
// lets a batch leave. Waits are bounded by generous limits, never timed.
#include "models/chatMessage/message_batch.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using models::chatMessage::Batcher;
using models::chatMessage::DayCount;
using models::chatMessage::Pending;
using namespace std::chrono_literals;

constexpr auto kLongWait = 60s;  // a test that hangs fails here instead

Pending Message(const std::string& visiter, int receive_type, const std::string& receive_id,
                const std::string& body, uint64_t seen, int64_t tenant,
                const std::string& created = "") {
  Pending p;
  p.record = {{"receive_type", std::to_string(receive_type)},
              {"receive_id", receive_id},
              {"message_type", "text"},
              {"message", body}};
  p.visiter_id = visiter;
  p.visiter_seen = seen;
  p.count_tenant = tenant;
  p.count_kind = receive_type == 1 ? "visiter" : "business";
  if (receive_type == 1) p.count_visiter = {{"create_time", created}};
  return p;
}

// Messages of two visitors and two tenants, interleaved, end as the same
// messages stored one after another would: the last one's copy, one unread
// each, the agent last written to, the newest presence.
TEST(MessageBatchFold, EndsAsOneByOne) {
  std::vector<Pending> in{
      Message("10", 1, "7", "a1", 5, 1, "2026-03-04 09:00:00"),  // a new visitor
      Message("9", 2, "9", "b1", 0, 2),
      Message("10", 2, "10", "a2", 9, 1),
      Message("10", 1, "8", "a3", 3, 1, "2026-01-01 00:00:00"),  // the row says returning
      Message("10", 2, "10", std::string(300, 'x'), 0, 1),
  };
  std::vector<Pending*> batch;
  for (auto& p : in) batch.push_back(&p);
  auto fold = models::chatMessage::Fold(batch, {100, 101, 102, 103, 104}, "2026-03-04");

  // Ordered by the number, not the text: rows are locked in one order.
  ASSERT_EQ(fold.visiters.size(), 2u);
  const auto& b = fold.visiters[0];
  const auto& a = fold.visiters[1];
  EXPECT_EQ(b.id, "9");
  EXPECT_EQ(b.unread, 1);
  EXPECT_EQ(b.agent, "");
  EXPECT_EQ(b.seen, 0u);
  EXPECT_EQ(a.id, "10");
  EXPECT_EQ(a.unread, 4);
  EXPECT_EQ(a.agent, "8");  // the agent of its last own message, not of a reply
  EXPECT_EQ(a.seen, 9u);
  auto copy = boost::json::parse(a.message).as_object();
  EXPECT_EQ(copy.at("id").as_string(), "104");
  EXPECT_EQ(copy.at("message").as_string().size(), 201u);  // the visitor's copy is cut

  ASSERT_EQ(fold.days.size(), 2u);
  EXPECT_EQ(fold.days[0].first, 1);
  EXPECT_EQ(fold.days[0].second,
            (DayCount{.visiter_sums = 2, .business_sums = 2, .new_visiter = 1, .old_visiter = 1}));
  EXPECT_EQ(fold.days[1].first, 2);
  EXPECT_EQ(fold.days[1].second, (DayCount{.business_sums = 1}));

  // Only the visitor's own messages count in its city slot, in their order.
  ASSERT_EQ(fold.cities.size(), 2u);
  EXPECT_EQ(fold.cities[0].id, 100);
  EXPECT_EQ(fold.cities[1].id, 103);
  EXPECT_EQ(fold.cities[1].visiter_id, "10");
}

// A visit is a visitor's first message to a tenant in a slot (day and hour):
// what came before the batch, and earlier messages of the batch, decide.
TEST(MessageBatchFold, CitySlotsCountVisitsAsOneByOne) {
  using models::chatMessage::CityCount;
  using models::chatMessage::CityMessage;
  using models::chatMessage::CitySlot;
  auto msg = [](const std::string& visiter, const std::string& tenant, const std::string& time) {
    return CityMessage{0, visiter, tenant, time, "广东", "深圳"};
  };
  const std::vector<CityMessage> batch{
      msg("1", "7", "2026-03-04 10:59:59"),  // written to 7 in this hour already
      msg("1", "7", "2026-03-04 11:00:00"),  // the hour turned: a new visit
      msg("2", "7", "2026-03-04 10:59:59"),  // its previous one was yesterday
      msg("2", "9", "2026-03-04 10:59:59"),  // first to tenant 9
      msg("3", "7", "2026-03-04 10:59:59"),  // never wrote before
      msg("3", "7", "2026-03-04 10:59:59"),
  };
  const std::map<std::pair<std::string, std::string>, std::string> previous{
      {{"1", "7"}, "2026-03-04 10:00:00"},
      {{"2", "7"}, "2026-03-03 10:30:00"},
  };
  const auto counts = models::chatMessage::FoldCities(batch, previous);
  const std::map<CitySlot, CityCount> want{
      {{"7", "2026-03-04", "10", "广东", "深圳"}, {.chats = 4, .visits = 2}},
      {{"7", "2026-03-04", "11", "广东", "深圳"}, {.chats = 1, .visits = 1}},
      {{"9", "2026-03-04", "10", "广东", "深圳"}, {.chats = 1, .visits = 1}},
  };
  EXPECT_EQ(counts, want);
}

// A store that notes every batch by its messages' bodies, and can be held.
class Recorder {
 public:
  void Store(std::vector<Pending*>& batch) {
    std::unique_lock lock(mu_);
    std::vector<std::string> bodies;
    for (Pending* p : batch) {
      bodies.push_back(p->record["message"]);
      p->id = ++next_id_;
    }
    batches_.push_back(bodies);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !held_; });
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // Waits until `n` batches have reached the store.
  void AwaitBatches(size_t n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, kLongWait, [&] { return batches_.size() >= n; }));
  }
  std::vector<std::vector<std::string>> Batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int64_t next_id_ = 0;
  std::vector<std::vector<std::string>> batches_;
};

class BatcherTest : public ::testing::Test {
 protected:
  Batcher::Limits limits_;
  Recorder store_;
  Batcher batcher_{[this](std::vector<Pending*>& b) { store_.Store(b); },
                   [this] { return limits_; }};
  std::vector<std::thread> senders_;
  std::vector<Pending> sent_ = std::vector<Pending>(16);

  void TearDown() override {
    store_.Release();
    for (auto& t : senders_) t.join();
  }

  // Sends `body` on a thread of its own, as message number `i`, and returns
  // once it is in line (so messages queue in the order they were sent).
  void SendInLine(size_t i, const std::string& body, std::chrono::milliseconds wait = kLongWait,
                  Batcher::Coming* ticket = nullptr) {
    const uint64_t before = batcher_.Enqueued();
    sent_[i] = Message("1", 1, "2", body, 0, 1);
    senders_.emplace_back([this, i, wait, ticket] {
      Batcher::Coming none;
      batcher_.Submit(sent_[i], ticket ? *ticket : none, wait);
    });
    while (batcher_.Enqueued() == before) std::this_thread::yield();
  }
  void JoinSenders() {
    for (auto& t : senders_) t.join();
    senders_.clear();
  }
};

// A lone message on an idle server leaves at once, however long the window.
TEST_F(BatcherTest, LoneMessageIsNotHeldForTheWindow) {
  limits_.window = std::chrono::hours(1);
  Pending p = Message("1", 1, "2", "alone", 0, 1);
  Batcher::Coming none;
  batcher_.Submit(p, none, kLongWait);
  EXPECT_FALSE(p.error) << *p.error;
  EXPECT_EQ(p.id, 1);
  EXPECT_EQ(store_.Batches(), (std::vector<std::vector<std::string>>{{"alone"}}));
}

// A message announced (on its way, its parties being read) is waited for:
// both leave in one batch.
TEST_F(BatcherTest, AnnouncedMessageJoinsTheBatch) {
  limits_.window = std::chrono::hours(1);
  Batcher::Coming second = batcher_.Expect();
  SendInLine(0, "first");
  SendInLine(1, "second", kLongWait, &second);
  JoinSenders();
  EXPECT_EQ(store_.Batches(), (std::vector<std::vector<std::string>>{{"first", "second"}}));
  EXPECT_FALSE(sent_[0].error);
  EXPECT_FALSE(sent_[1].error);
}

// One that never comes holds the batch only until its window ends; a refused
// message gives its place back at once.
TEST_F(BatcherTest, WindowEndsTheWaitForAnAnnouncedMessage) {
  limits_.window = 1ms;
  Batcher::Coming never = batcher_.Expect();
  Pending p = Message("1", 1, "2", "on time", 0, 1);
  Batcher::Coming none;
  batcher_.Submit(p, none, kLongWait);
  EXPECT_FALSE(p.error) << *p.error;

  limits_.window = std::chrono::hours(1);
  never.Release();
  { Batcher::Coming refused = batcher_.Expect(); }
  Pending q = Message("1", 1, "2", "next", 0, 1);
  batcher_.Submit(q, none, kLongWait);
  EXPECT_FALSE(q.error) << *q.error;
}

// Messages that queue while a batch is being stored leave together in the
// next ones, at most max_rows each, in the order they arrived.
TEST_F(BatcherTest, FullBatchesLeaveInArrivalOrder) {
  limits_.max_rows = 2;
  store_.Hold();
  SendInLine(0, "m0");
  store_.AwaitBatches(1);
  for (size_t i = 1; i <= 5; ++i) SendInLine(i, "m" + std::to_string(i));
  store_.Release();
  JoinSenders();
  EXPECT_EQ(store_.Batches(),
            (std::vector<std::vector<std::string>>{{"m0"}, {"m1", "m2"}, {"m3", "m4"}, {"m5"}}));
  for (size_t i = 0; i <= 5; ++i) EXPECT_EQ(sent_[i].id, static_cast<int64_t>(i + 1));
}

// The queue is bounded: a message past it is refused busy at once. A sender
// that gives up waiting takes its message back while it is still in line:
// it is never stored, and is answered as a lost connection, never as stored.
TEST_F(BatcherTest, FullQueueRefusesAndAGivenUpMessageIsNeverStored) {
  limits_.queue = 1;
  store_.Hold();
  SendInLine(0, "stored");
  store_.AwaitBatches(1);
  SendInLine(1, "given up", 1ms);
  senders_.back().join();
  senders_.pop_back();
  EXPECT_EQ(sent_[1].error, models::chatMessage::kBatchBusy);
  EXPECT_EQ(sent_[1].id, 0);

  SendInLine(2, "in line");
  Pending over = Message("1", 1, "2", "one too many", 0, 1);
  Batcher::Coming none;
  batcher_.Submit(over, none, kLongWait);
  EXPECT_EQ(over.error, models::chatMessage::kBatchBusy);

  store_.Release();
  JoinSenders();
  EXPECT_EQ(store_.Batches(), (std::vector<std::vector<std::string>>{{"stored"}, {"in line"}}));
  EXPECT_FALSE(sent_[2].error);
}

}  // namespace
