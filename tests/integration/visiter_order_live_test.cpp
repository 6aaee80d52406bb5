// The visitor row against a real MariaDB: messages, reads and departures
// reaching it in any order leave what the last event implies, a stored message
// always counts, and a sender's client message id stores one message. Runs only
// when VELINOR_TEST_DB_SOCKET names the socket of a throw-away server; works in
// its own scratch database with the tables of db/schema.sql.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdlib>
#include <random>
#include <vector>

#include "live_db.h"
#include "models/chatMessage/chat_message.h"
#include "models/chatVisiter/chat_visiter.h"
#include "models/db/db.h"
#include "support/db_fault.h"
#include "utils/common.h"
#include "utils/settings.h"
#include "utils/sync.h"

using models::DB;
using utils::Row;
namespace chatMessage = models::chatMessage;
namespace chatVisiter = models::chatVisiter;

namespace {

using live_db::InThreads;
using live_db::Must;

const char* const kTables[] = {"business",     "business_user",   "chat_visiter",
                               "chat_message", "statistics_chat", "statistics_city"};
constexpr int64_t kAgent = 3;
constexpr int64_t kRobot = 4;

// One write that reaches the visitor row, in the order the database gets them.
// `stamp` orders the events themselves: a message's stamp is when its sender
// found the visitor's page live, a departure's when it was seen.
struct Step {
  enum Kind { kVisiter, kAgent, kRobot, kLeave, kRead } kind;
  uint64_t stamp = 0;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  const char* online;
  const char* unread;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class VisiterLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("VELINOR_TEST_DB_SOCKET")) return;
    live_db::OpenScratch("velinor_unit_visiter_order", lock_);
    utils::EditSettings([](utils::Settings& s) {
      s.db_pool = 16;
      s.runmode = "prod";
      s.row_cache_seconds = 0;
    });
    models::Register();
    if (HasFatalFailure()) return;
    for (const char* t : kTables) Must(live_db::SchemaOf(t));
  }

  static void TearDownTestSuite() { lock_.reset(); }

  void SetUp() override {
    if (!std::getenv("VELINOR_TEST_DB_SOCKET")) GTEST_SKIP() << "VELINOR_TEST_DB_SOCKET not set";
    for (const char* t : kTables) Must(std::string("TRUNCATE TABLE ") + t);
    Must("INSERT INTO business (id, status, authentication) VALUES (7, 1, 1)");
    Must(
        "INSERT INTO business_user (id, business_id, nickname, user_type) VALUES "
        "(3, 7, 'agent', 1), (4, 7, 'robot', 3)");
    auto [id, err] = DB().M("chat_visiter").Insert({{"business_id", "7"}, {"nickname", "v"}});
    ASSERT_FALSE(err) << *err;
    visiter_ = id;
  }

  chatMessage::Stored Send(Step::Kind kind, uint64_t seen, const std::string& client_msg_id = "") {
    const chatMessage::Sending sending{client_msg_id, seen};
    if (kind == Step::kVisiter)
      return chatMessage::AddMessage(visiter_, kAgent, 1, "text", "hi", "1", "v|a", 0, 0, nullptr,
                                     nullptr, sending);
    return chatMessage::AddMessage(kind == Step::kRobot ? kRobot : kAgent, visiter_, 2, "text",
                                   "hello", "1", "v|a", 0, 0, nullptr, nullptr, sending);
  }

  Row Visiter() const { return DB().M("chat_visiter").Where("id", visiter_).Find().value; }
  int64_t Messages() const { return DB().M("chat_message").Count().value; }

  static inline models::Handle lock_;
  int64_t visiter_ = 0;
  // The city counts a message leaves behind finish with the test that sent it,
  // not while the process exits.
  utils::ScopedSideWork side_work_{2, 1000};
};

class VisiterOrderLive : public VisiterLive, public ::testing::WithParamInterface<Case> {};

TEST_P(VisiterOrderLive, RowFollowsTheLastEvent) {
  int64_t last_message = 0;
  for (const Step& step : GetParam().steps) {
    switch (step.kind) {
      case Step::kLeave:
        ASSERT_FALSE(chatVisiter::MarkLeft(std::to_string(visiter_), step.stamp).error);
        break;
      case Step::kRead:
        ASSERT_FALSE(chatVisiter::UpdateInfo(visiter_, {{"unread", "0"}}));
        break;
      default: {
        auto stored = Send(step.kind, step.stamp);
        ASSERT_FALSE(stored.error) << *stored.error;
        last_message = stored.id;
      }
    }
  }
  // Read at once: nothing of a message is left to side work.
  Row row = Visiter();
  EXPECT_EQ(row["online"], GetParam().online);
  EXPECT_EQ(row["unread"], GetParam().unread);
  // The last message written is the one the row shows.
  auto copy = boost::json::parse(row["message"]).as_object();
  EXPECT_EQ(copy.at("id").as_string(), std::to_string(last_message));
}

using S = Step;
INSTANTIATE_TEST_SUITE_P(
    Interleavings, VisiterOrderLive,
    ::testing::Values(
        Case{"WroteThenLeft", {{S::kVisiter, 1}, {S::kLeave, 2}}, "0", "1"},
        // The departure's side task came after a message sent later.
        Case{"LateDepartureAfterNewerMessage", {{S::kVisiter, 2}, {S::kLeave, 1}}, "1", "1"},
        // A message checked before the page closed, written after the departure.
        Case{"LateMessageAfterNewerDeparture", {{S::kLeave, 2}, {S::kVisiter, 1}}, "0", "1"},
        Case{"CameBackAndWrote", {{S::kLeave, 1}, {S::kVisiter, 2}}, "1", "1"},
        // The robot answers whenever it can: after the visitor left, too.
        Case{"RobotAnswersAfterDeparture",
             {{S::kVisiter, 1}, {S::kLeave, 2}, {S::kRobot}},
             "0",
             "2"},
        Case{"AgentRepliesThenVisitorLeaves",
             {{S::kVisiter, 1}, {S::kAgent, 2}, {S::kLeave, 3}},
             "0",
             "2"},
        Case{"ReadBetweenMessages",
             {{S::kVisiter, 1}, {S::kRead}, {S::kAgent, 2}, {S::kVisiter, 3}},
             "1",
             "2"},
        Case{
            "ReadLast", {{S::kVisiter, 1}, {S::kVisiter, 2}, {S::kLeave, 3}, {S::kRead}}, "0", "0"},
        // A message stored after the read counts, whenever its sender checked.
        Case{"MessageStoredAfterRead", {{S::kLeave, 3}, {S::kRead}, {S::kVisiter, 2}}, "0", "1"},
        Case{"DeparturesOutOfOrder", {{S::kVisiter, 2}, {S::kLeave, 3}, {S::kLeave, 1}}, "0", "1"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same races for real: messages and a departure written at once, from
// many threads, in whatever order the row lock lets them through.
TEST_F(VisiterLive, ConcurrentWritesEndWithTheNewestPresence) {
  std::mt19937 rng(12345);
  constexpr int kMessages = 12;
  for (bool left_last : {true, false, true, false}) {
    Must("UPDATE chat_visiter SET unread = 0");
    std::vector<uint64_t> stamps;
    uint64_t left = 0;
    if (!left_last) left = chatVisiter::PresenceStamp();
    for (int i = 0; i < kMessages; ++i) stamps.push_back(chatVisiter::PresenceStamp());
    if (left_last) left = chatVisiter::PresenceStamp();
    std::shuffle(stamps.begin(), stamps.end(), rng);
    InThreads(kMessages + 1, [&](int i) {
      if (i == kMessages) {
        EXPECT_FALSE(chatVisiter::MarkLeft(std::to_string(visiter_), left).error);
        return;
      }
      auto stored = Send(i % 2 ? Step::kVisiter : Step::kAgent, stamps[i]);
      EXPECT_FALSE(stored.error) << *stored.error;
    });
    Row row = Visiter();
    EXPECT_EQ(row["online"], left_last ? "0" : "1");
    EXPECT_EQ(row["unread"], std::to_string(kMessages));
  }
}

// The unread count is part of the message's own write: when the visitor row
// cannot be written, no message is stored (and the sender is told).
TEST_F(VisiterLive, MessageAndItsCountStandOrFallTogether) {
  ASSERT_FALSE(Send(Step::kVisiter, chatVisiter::PresenceStamp()).error);
  models::FailStatementsForTest("UPDATE `chat_visiter`", 2013,
                                "Error 2013 (HY000): Lost connection to server during query");
  auto failed = Send(Step::kVisiter, chatVisiter::PresenceStamp());
  models::FailStatementsForTest("");
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.id, 0);
  EXPECT_EQ(Messages(), 1);
  EXPECT_EQ(Visiter()["unread"], "1");
}

// The day's counter is written with the message: a refused message still
// counts as an attempt, and a counter that cannot be written never costs the
// message.
TEST_F(VisiterLive, DayCounterRidesWithTheMessage) {
  struct Fault {
    const char* statement;  // "" for none
    int64_t messages;
    const char* unread;
    const char* counted;
  };
  for (const Fault& f : {Fault{"", 1, "1", "1"}, Fault{"UPDATE `chat_visiter`", 0, "0", "1"},
                         Fault{"INSERT INTO `statistics_chat`", 1, "1", "0"}}) {
    for (const char* t : {"chat_message", "statistics_chat"})
      Must(std::string("TRUNCATE TABLE ") + t);
    Must("UPDATE chat_visiter SET unread = 0");
    models::FailStatementsForTest(f.statement, 2013,
                                  "Error 2013 (HY000): Lost connection to server during query");
    auto sent = Send(Step::kVisiter, chatVisiter::PresenceStamp());
    models::FailStatementsForTest("");
    EXPECT_EQ(!sent.error, f.messages == 1) << f.statement;
    EXPECT_EQ(Messages(), f.messages) << f.statement;
    EXPECT_EQ(Visiter()["unread"], f.unread) << f.statement;
    auto day = DB().M("statistics_chat").Where("business_id", 7).Find().value;
    EXPECT_EQ(day.empty() ? "0" : day["visiter_sums"], std::string(f.counted)) << f.statement;
  }
}

// Tries of one message that all arrive at once store it once; every try is
// answered with that message, and it counts once.
TEST_F(VisiterLive, ConcurrentTriesOfOneClientIdStoreOnce) {
  constexpr int kTries = 8;
  std::vector<chatMessage::Stored> answers(kTries);
  InThreads(kTries, [&](int i) { answers[i] = Send(Step::kVisiter, 0, "same-id"); });
  ASSERT_EQ(Messages(), 1);
  const int64_t id = utils::GetInt(DB().M("chat_message").GetField("id").value);
  int first = 0;
  for (const auto& a : answers) {
    EXPECT_FALSE(a.error) << *a.error;
    EXPECT_EQ(a.id, id);
    first += a.repeated ? 0 : 1;
  }
  EXPECT_EQ(first, 1);
  EXPECT_EQ(Visiter()["unread"], "1");
  // The same id of another sender is another message.
  auto agent = Send(Step::kAgent, 0, "same-id");
  EXPECT_FALSE(agent.repeated);
  EXPECT_NE(agent.id, id);
}

}  // namespace
