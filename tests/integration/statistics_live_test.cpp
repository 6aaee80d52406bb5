// The statistics counters against a real MariaDB. Runs only when
// VELINOR_TEST_DB_SOCKET names the socket of a throw-away server; works in its
// own scratch database `velinor_unit_stats` with the tables of db/schema.sql,
// so the unique keys the counters rely on are the real ones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "clients/ip/ip.h"
#include "live_db.h"
#include "models/chatComment/statistics.h"
#include "models/chatMessage/statistics.h"
#include "models/db/db.h"
#include "utils/date.h"
#include "utils/settings.h"

using models::DB;
using utils::Row;

namespace {

using live_db::InThreads;
using live_db::Must;
using live_db::SchemaOf;

const char* const kTables[] = {"statistics_chat", "statistics_city", "chat_message", "chat_visiter",
                               "chat_comment"};

class StatisticsLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("VELINOR_TEST_DB_SOCKET")) return;
    live_db::OpenScratch("velinor_unit_stats", lock_);
    utils::EditSettings([](utils::Settings& s) {
      s.db_pool = 8;
      s.runmode = "prod";
    });
    models::Register();
    if (HasFatalFailure()) return;
    for (const char* t : kTables) {
      const std::string create = SchemaOf(t);
      ASSERT_FALSE(create.empty()) << t;
      Must(create);
    }
  }

  static void TearDownTestSuite() { lock_.reset(); }

  void SetUp() override {
    if (!std::getenv("VELINOR_TEST_DB_SOCKET")) GTEST_SKIP() << "VELINOR_TEST_DB_SOCKET not set";
    for (const char* t : kTables) Must(std::string("TRUNCATE TABLE ") + t);
  }

  static int64_t AddMessage(const std::string& visiter_id, const std::string& business_id,
                            const std::string& create_time, const std::string& receive_id = "3",
                            const std::string& client_id = "v|a") {
    auto [id, err] = DB().M("chat_message")
                         .Insert({{"send_id", visiter_id},
                                  {"receive_type", "1"},
                                  {"receive_id", receive_id},
                                  {"business_id", business_id},
                                  {"client_id", client_id},
                                  {"create_time", create_time}});
    EXPECT_FALSE(err) << *err;
    return id;
  }

  // A rating of tenant 7's agent 3 by the visitor, on that connection pair.
  static int64_t AddComment(const std::string& visiter_id, const std::string& client_id) {
    auto [id, err] = DB().M("chat_comment")
                         .Insert({{"client_id", client_id},
                                  {"business_user_id", "3"},
                                  {"visiter_id", visiter_id},
                                  {"business_id", "7"}});
    EXPECT_FALSE(err);
    return id;
  }

  static Row CityRow() { return DB().M("statistics_city").Find().value; }

  // Stored message `id` of `visiter` to tenant `business_id`, as the city counts take it.
  static models::chatMessage::CityMessage City(const Row& visiter, const std::string& business_id,
                                               int64_t id, const std::string& time) {
    auto [province, city] = models::chatMessage::VisiterPlace(visiter);
    return {id, visiter.at("id"), business_id, time, province, city};
  }
  // One message counted on its own, as a batch of one.
  static utils::Error CountOne(const Row& visiter, const std::string& business_id, int64_t id) {
    return models::chatMessage::StatisticsCity({City(visiter, business_id, id, utils::Now())});
  }

  static inline models::Handle lock_;
};

TEST_F(StatisticsLive, ConcurrentDailyCountersLoseNothing) {
  const std::string today = utils::Date("Y-m-d");
  const Row fresh{{"id", "1"}, {"create_time", utils::Now()}};
  const Row returning{{"id", "2"}, {"create_time", "2001-02-03 04:05:06"}};
  const Row unknown{{"id", "3"}};  // no creation time: neither new nor old
  InThreads(50, [&](int) {
    EXPECT_FALSE(models::chatMessage::StatisticsChat(7, "visiter", fresh));
    EXPECT_FALSE(models::chatMessage::StatisticsChat(7, "visiter", returning));
    EXPECT_FALSE(models::chatMessage::StatisticsChat(7, "visiter", unknown));
    EXPECT_FALSE(models::chatMessage::StatisticsChat(7, "business"));
    EXPECT_FALSE(models::chatMessage::StatisticsVisiter(7));
  });
  EXPECT_FALSE(models::chatMessage::StatisticsVisiter(8));

  auto rows = DB().M("statistics_chat").Order("business_id", models::Dir::kAsc).Select().value;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["business_id"], "7");
  EXPECT_EQ(rows[0]["dates"], today);
  EXPECT_EQ(rows[0]["create_time"].substr(0, 10), today);
  EXPECT_EQ(rows[0]["visiter_sums"], "150");
  EXPECT_EQ(rows[0]["new_visiter"], "50");
  EXPECT_EQ(rows[0]["old_visiter"], "50");
  EXPECT_EQ(rows[0]["business_sums"], "50");
  EXPECT_EQ(rows[0]["vister"], "50");
  EXPECT_EQ(rows[1]["business_id"], "8");
  EXPECT_EQ(rows[1]["vister"], "1");
  EXPECT_EQ(rows[1]["visiter_sums"], "0");
}

TEST_F(StatisticsLive, ConcurrentCityCountersMakeOneRow) {
  // Fifty different visitors, each with a first message: fifty visits.
  InThreads(50, [&](int i) {
    const std::string id = std::to_string(100 + i);
    const int64_t msg = AddMessage(id, "7", utils::Now());
    EXPECT_FALSE(CountOne({{"id", id}, {"province", "广东"}, {"ip_addr", "深圳"}}, "7", msg));
  });
  auto rows = DB().M("statistics_city").Select().value;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["chat_sums"], "50");
  EXPECT_EQ(rows[0]["visiter_sums"], "50");
  EXPECT_EQ(rows[0]["times"], clients::ip::GetHour(utils::Now()));
}

TEST_F(StatisticsLive, VisitsCountNewSlotsOnly) {
  const Row visiter{{"id", "5"}, {"province", "广东"}, {"ip_addr", "深圳"}};
  const std::string today = utils::Date("Y-m-d");
  // A time today in another hour key than the current one.
  const std::string other_hour =
      today + (clients::ip::GetHour(utils::Now()) == "00" ? " 23:59:59" : " 00:00:00");

  struct Step {
    // Messages written before the counted one: time and tenant.
    std::vector<std::pair<std::string, const char*>> before;
    const char* visits;
    const char* chats;
  };
  const Step steps[] = {
      {{}, "1", "1"},
      {{{utils::Now(), "7"}}, "1", "2"},  // same visitor, same slot
      {{{other_hour, "7"}}, "2", "3"},    // previous message in another hour
      {{{"2001-02-03 " + utils::Now().substr(11), "7"}}, "3", "4"},  // same hour, other day
      // Only messages to this tenant count as the previous one.
      {{{other_hour, "7"}, {utils::Now(), "9"}}, "4", "5"},
  };
  for (const auto& s : steps) {
    for (const auto& [time, tenant] : s.before) AddMessage("5", tenant, time);
    const int64_t msg = AddMessage("5", "7", utils::Now());
    ASSERT_FALSE(CountOne(visiter, "7", msg));
    Row row = CityRow();
    EXPECT_EQ(row["visiter_sums"], s.visits) << s.chats;
    EXPECT_EQ(row["chat_sums"], s.chats) << s.chats;
  }
  EXPECT_EQ(DB().M("statistics_city").Count().value, 1);
}

TEST_F(StatisticsLive, ABatchLooksBackOncePerVisitorAndCountsLikeOneByOne) {
  // Visitor 5 wrote to tenant 7 earlier in this slot, visitor 6 in another
  // hour, visitor 8 never; 6 also wrote to tenant 9 just now, which is no
  // previous message to 7. Then one batch: 5, 6, 5, 8, 6.
  const std::string now = utils::Now();
  const std::string other_hour =
      now.substr(0, 10) + (clients::ip::GetHour(now) == "00" ? " 23:59:59" : " 00:00:00");
  AddMessage("5", "7", now);
  AddMessage("6", "7", other_hour);
  AddMessage("6", "9", now);
  const Row five{{"id", "5"}, {"province", "广东"}, {"ip_addr", "深圳"}};
  const Row six{{"id", "6"}, {"province", "广东"}, {"ip_addr", "深圳"}};
  const Row eight{{"id", "8"}};  // nowhere found
  std::vector<models::chatMessage::CityMessage> batch;
  for (const Row* v : {&five, &six, &five, &eight, &six})
    batch.push_back(City(*v, "7", AddMessage(v->at("id"), "7", now), now));
  ASSERT_FALSE(models::chatMessage::StatisticsCity(batch));

  auto rows = DB().M("statistics_city").Order("city", models::Dir::kAsc).Select().value;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["city"], "");  // visitor 8: a first message
  EXPECT_EQ(rows[0]["chat_sums"], "1");
  EXPECT_EQ(rows[0]["visiter_sums"], "1");
  EXPECT_EQ(rows[1]["city"], "深圳");  // 5 twice in its slot; 6 back from another hour
  EXPECT_EQ(rows[1]["chat_sums"], "4");
  EXPECT_EQ(rows[1]["visiter_sums"], "1");

  // The same batch again: everyone's previous message is now in the slot.
  batch.clear();
  for (const Row* v : {&five, &six, &eight})
    batch.push_back(City(*v, "7", AddMessage(v->at("id"), "7", now), now));
  ASSERT_FALSE(models::chatMessage::StatisticsCity(batch));
  rows = DB().M("statistics_city").Order("city", models::Dir::kAsc).Select().value;
  EXPECT_EQ(rows[0]["visiter_sums"], "1");
  EXPECT_EQ(rows[1]["chat_sums"], "6");
  EXPECT_EQ(rows[1]["visiter_sums"], "1");
}

TEST_F(StatisticsLive, VisitorsWithoutPlaceCountAsUnknown) {
  // Nowhere found, and an empty place as it may have been kept ("0").
  auto [placed, perr] = DB().M("chat_visiter").Insert({{"business_id", "7"}});
  ASSERT_FALSE(perr);
  const Row nowhere{{"id", std::to_string(placed)}};
  const Row zeros{{"id", "6"}, {"province", "0"}, {"ip_addr", "0"}};
  for (const Row& v : {nowhere, zeros})
    EXPECT_FALSE(CountOne(v, "7", AddMessage(v.at("id"), "7", utils::Now())));
  auto rows = DB().M("statistics_city").Select().value;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["province"], "");
  EXPECT_EQ(rows[0]["city"], "");
  EXPECT_EQ(rows[0]["chat_sums"], "2");
  EXPECT_EQ(rows[0]["visiter_sums"], "2");

  // A rating of that visitor's chat lands in the unknown slot; one whose
  // visitor is gone lands nowhere.
  EXPECT_FALSE(models::chatComment::StatisticsCityComment(AddComment(nowhere.at("id"), "v|a"), 4));
  AddMessage("999", "7", utils::Now(), "3", "w|a");
  EXPECT_EQ(models::chatComment::StatisticsCityComment(AddComment("999", "w|a"), 5), "游客不存在");
  Row row = CityRow();
  EXPECT_EQ(row["comment_times"], "1");
  EXPECT_EQ(row["comment_score"], "4");
}

TEST_F(StatisticsLive, ScoreGoesToTheSlotWhereTheChatBegan) {
  auto [visiter, verr] =
      DB().M("chat_visiter")
          .Insert({{"business_id", "7"}, {"province", "广东"}, {"ip_addr", "深圳"}});
  ASSERT_FALSE(verr);
  const std::string vid = std::to_string(visiter);
  // The chat began on an earlier day at 09:xx; later messages must not move it.
  AddMessage(vid, "7", "2020-05-06 09:10:11", "3", "v1|a1");
  AddMessage(vid, "7", "2020-05-07 15:00:00", "3", "v1|a1");
  AddMessage(vid, "7", "2020-05-01 08:00:00", "3", "v0|a0");  // another chat
  Must(
      "INSERT INTO statistics_city (business_id, province, city, dates, times) VALUES "
      "(7, '广东', '深圳', '2020-05-06', '09'), (7, '广东', '深圳', '2020-05-07', '15')");

  auto comment = [&](const std::string& client_id) { return AddComment(vid, client_id); };
  const int64_t rated = comment("v1|a1");
  EXPECT_FALSE(models::chatComment::StatisticsCityComment(rated, 4));
  EXPECT_FALSE(models::chatComment::StatisticsCityComment(rated, 5));
  // A chat without messages, and one whose slot has no row: nothing is written.
  EXPECT_EQ(models::chatComment::StatisticsCityComment(comment("none|x"), 5), "消息不存在");
  EXPECT_FALSE(models::chatComment::StatisticsCityComment(comment("v0|a0"), 3));

  auto rows = DB().M("statistics_city").Order("dates", models::Dir::kAsc).Select().value;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["comment_times"], "2");
  EXPECT_EQ(rows[0]["comment_score"], "9");
  EXPECT_EQ(rows[1]["comment_times"], "0");
  EXPECT_EQ(rows[1]["comment_score"], "0");
}

}  // namespace
