// Group commit of chat messages against a real MariaDB: a batch stores what
// the same messages stored one by one would, a bad message fails alone, a
// failed commit answers no message as stored, and a sender's messages keep
// their order across batches. Messages are gathered into batches by holding
// back the batch (a message announced but not yet sent) while they queue.
// Runs only when VELINOR_TEST_DB_SOCKET names the socket of a throw-away
// server; works in its own scratch database with the tables of db/schema.sql.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "live_db.h"
#include "models/chatMessage/chat_message.h"
#include "models/chatMessage/message_batch.h"
#include "models/chatVisiter/chat_visiter.h"
#include "models/db/db.h"
#include "support/db_fault.h"
#include "utils/common.h"
#include "utils/settings.h"
#include "utils/sync.h"

using models::DB;
using utils::Row;
namespace chatMessage = models::chatMessage;

namespace {

using live_db::Must;

const char* const kTables[] = {"business",     "business_user",   "chat_visiter",
                               "chat_message", "statistics_chat", "statistics_city"};
constexpr int64_t kAgent = 3;
constexpr int64_t kOtherAgent = 5;
constexpr const char* kPoison = "poison";

// One message to send: from a visitor (to_agent) or to it.
struct Send {
  int visiter;  // index into the fixture's visitors
  bool to_agent;
  std::string body;
  int64_t agent = kAgent;
  uint64_t seen = 0;
};

class MessageBatchLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("VELINOR_TEST_DB_SOCKET")) return;
    live_db::OpenScratch("velinor_unit_message_batch", lock_);
    utils::EditSettings([](utils::Settings& s) {
      s.db_pool = 16;
      s.runmode = "prod";
      s.row_cache_seconds = 0;
      s.message_batch_ms = 3600 * 1000;  // a batch leaves when nothing more is on its way
    });
    models::Register();
    if (HasFatalFailure()) return;
    for (const char* t : kTables) Must(live_db::SchemaOf(t));
    // A message the database refuses, whatever the statement that brings it.
    Must(
        "CREATE TRIGGER refuse_poison BEFORE INSERT ON chat_message FOR EACH ROW "
        "IF NEW.message = 'poison' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; "
        "END IF");
  }

  static void TearDownTestSuite() { lock_.reset(); }

  void SetUp() override {
    if (!std::getenv("VELINOR_TEST_DB_SOCKET")) GTEST_SKIP() << "VELINOR_TEST_DB_SOCKET not set";
    for (const char* t : kTables) Must(std::string("TRUNCATE TABLE ") + t);
    Must("INSERT INTO business (id, status, authentication) VALUES (7, 1, 1)");
    Must(
        "INSERT INTO business_user (id, business_id, nickname, user_type) VALUES "
        "(3, 7, 'agent', 1), (5, 7, 'other', 1)");
    visiters_.clear();
    for (const char* created : {"2000-01-01 00:00:00", ""}) {
      auto [id, err] =
          DB().M("chat_visiter")
              .Insert({{"business_id", "7"}, {"nickname", "v"}, {"create_time", created}});
      ASSERT_FALSE(err) << *err;
      visiters_.push_back(id);
    }
  }

  // Sends every message, each on a thread of its own, once the one before it
  // is in line, while a message announced and never sent holds the batch
  // back; then lets the batches go and waits for every answer.
  std::vector<chatMessage::Stored> SendTogether(const std::vector<Send>& sends) {
    std::vector<chatMessage::Stored> answers(sends.size());
    auto& batcher = chatMessage::Messages();
    auto hold = batcher.Expect();
    std::vector<std::thread> threads;
    for (size_t i = 0; i < sends.size(); ++i) {
      const uint64_t before = batcher.Enqueued();
      threads.emplace_back([&, i] {
        const Send& s = sends[i];
        const chatMessage::Sending sending{"", s.seen};
        const int64_t visiter = visiters_[s.visiter];
        answers[i] = s.to_agent ? chatMessage::AddMessage(visiter, s.agent, 1, "text", s.body, "1",
                                                          "v|a", 0, 0, nullptr, nullptr, sending)
                                : chatMessage::AddMessage(s.agent, visiter, 2, "text", s.body, "1",
                                                          "v|a", 0, 0, nullptr, nullptr, sending);
      });
      while (batcher.Enqueued() == before) std::this_thread::yield();
    }
    hold.Release();
    for (auto& t : threads) t.join();
    return answers;
  }

  Row Visiter(int i) const { return DB().M("chat_visiter").Where("id", visiters_[i]).Find().value; }
  std::string Body(int64_t id) const {
    return DB().M("chat_message").Where("id", id).GetField("message").value;
  }
  int64_t Messages() const { return DB().M("chat_message").Count().value; }
  Row Day() const { return DB().M("statistics_chat").Where("business_id", 7).Find().value; }
  // The tenant's city slots (its visitors have no place: one unknown slot).
  Row City() const { return DB().M("statistics_city").Where("business_id", 7).Find().value; }

  static inline models::Handle lock_;
  std::vector<int64_t> visiters_;
  utils::ScopedSideWork side_work_{2, 1000};
};

// Two visitors, two agents, both directions in one batch: every answer names
// its own message, and the rows the messages share end as one by one.
TEST_F(MessageBatchLive, OneBatchEndsAsOneByOne) {
  Must("UPDATE chat_visiter SET online = 0, online_stamp = 50");
  const std::vector<Send> sends{
      {0, true, "a1", kAgent, 40},       // older than the row's presence: leaves it
      {1, false, "b1", kAgent, 60},      // newer: online
      {0, true, "a2", kOtherAgent, 0},   // the visitor follows the agent it wrote to
      {0, false, "a3", kAgent, 0},       // a reply does not move it
      {1, true, "b2", kOtherAgent, 55},  // an older stamp never undoes a newer one
  };
  auto answers = SendTogether(sends);
  for (size_t i = 0; i < sends.size(); ++i) {
    ASSERT_FALSE(answers[i].error) << *answers[i].error;
    EXPECT_EQ(Body(answers[i].id), sends[i].body);
  }
  // The ids follow the order of arrival.
  for (size_t i = 1; i < answers.size(); ++i) EXPECT_GT(answers[i].id, answers[i - 1].id);

  Row a = Visiter(0), b = Visiter(1);
  EXPECT_EQ(a["unread"], "3");
  EXPECT_EQ(a["business_user_id"], std::to_string(kOtherAgent));
  EXPECT_EQ(a["online"], "0");
  EXPECT_EQ(a["online_stamp"], "50");
  EXPECT_EQ(boost::json::parse(a["message"]).at("id").as_string(), std::to_string(answers[3].id));
  EXPECT_EQ(b["unread"], "2");
  EXPECT_EQ(b["business_user_id"], std::to_string(kOtherAgent));
  EXPECT_EQ(b["online"], "1");
  EXPECT_EQ(b["online_stamp"], "60");
  EXPECT_EQ(boost::json::parse(b["message"]).at("message").as_string(), "b2");

  // Visitor 0 was created on an earlier day; visitor 1's row has no date.
  Row day = Day();
  EXPECT_EQ(day["visiter_sums"], "3");
  EXPECT_EQ(day["business_sums"], "2");
  EXPECT_EQ(day["old_visiter"], "2");
  EXPECT_EQ(day["new_visiter"], "0");
  // The visitors' three messages in their slot: each visitor's first is a visit.
  Row city = City();
  EXPECT_EQ(city["chat_sums"], "3");
  EXPECT_EQ(city["visiter_sums"], "2");
}

// Seven messages of one visitor, three to a batch, one of them refused by the
// database: its batch is stored one by one, the refused message alone fails,
// and the others keep their order, within and across batches.
TEST_F(MessageBatchLive, BadMessageFailsAloneAndOrderHoldsAcrossBatches) {
  utils::ScopedSettings three([](utils::Settings& s) { s.message_batch_max = 3; });
  std::vector<Send> sends;
  for (int i = 0; i < 7; ++i)
    sends.push_back({0, true, i == 4 ? kPoison : "m" + std::to_string(i)});
  auto answers = SendTogether(sends);

  int64_t last = 0;
  for (size_t i = 0; i < sends.size(); ++i) {
    if (sends[i].body == kPoison) {
      ASSERT_TRUE(answers[i].error);
      EXPECT_NE(answers[i].error->find("refused"), std::string::npos) << *answers[i].error;
      EXPECT_EQ(answers[i].id, 0);
      continue;
    }
    ASSERT_FALSE(answers[i].error) << i << ": " << *answers[i].error;
    EXPECT_EQ(Body(answers[i].id), sends[i].body);
    EXPECT_GT(answers[i].id, last) << i;
    last = answers[i].id;
  }
  EXPECT_EQ(Messages(), 6);
  EXPECT_EQ(City()["chat_sums"], "6");
  EXPECT_EQ(City()["visiter_sums"], "1");
  Row row = Visiter(0);
  EXPECT_EQ(row["unread"], "6");
  EXPECT_EQ(boost::json::parse(row["message"]).at("id").as_string(), std::to_string(last));
}

// A batch whose commit fails stores nothing, and no message of it is
// answered as stored (so none is pushed: senders push only what is stored).
TEST_F(MessageBatchLive, FailedCommitAnswersNoMessageAsStored) {
  models::FailStatementsForTest("COMMIT", 2013,
                                "Error 2013 (HY000): Lost connection to server during query");
  auto answers = SendTogether({{0, true, "x"}, {1, true, "y"}, {0, false, "z"}});
  models::FailStatementsForTest("");
  for (const auto& a : answers) {
    ASSERT_TRUE(a.error);
    EXPECT_EQ(models::KindOfError(*a.error), models::ErrorKind::kConnection) << *a.error;
    EXPECT_EQ(a.id, 0);
  }
  EXPECT_EQ(Messages(), 0);
  EXPECT_EQ(Visiter(0)["unread"], "0");
  EXPECT_TRUE(City().empty());
  // The batcher goes on with the next batch.
  auto next = SendTogether({{0, true, "after"}, {1, true, "after"}});
  for (const auto& a : next) EXPECT_FALSE(a.error) << *a.error;
  EXPECT_EQ(Messages(), 2);
}

}  // namespace
