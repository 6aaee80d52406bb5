// The robot's own answers against a real MariaDB: the mirror of the knowledge
// entries and the per-tenant index answer together, and every change of the
// entries changes the answer at once. Runs only when VELINOR_TEST_DB_SOCKET
// names a throw-away server.
#include <gtest/gtest.h>

#include <cstdlib>

#include "live_db.h"
#include "models/chatRobot/answer.h"
#include "models/chatRobot/chat_robot.h"

namespace {

using live_db::Must;
namespace chatRobot = models::chatRobot;

class RobotAnswerLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("VELINOR_TEST_DB_SOCKET")) return;
    live_db::OpenScratch("velinor_unit_robot", lock_);
    utils::EditSettings([](utils::Settings& s) {
      s.runmode = "prod";
      s.roboturl = "";
    });
    models::Register();
  }
  static void TearDownTestSuite() { lock_.reset(); }

  void SetUp() override {
    if (!std::getenv("VELINOR_TEST_DB_SOCKET")) GTEST_SKIP() << "VELINOR_TEST_DB_SOCKET not set";
    for (const char* t : {"chat_robot", "business_knowledge"}) {
      Must(std::string("DROP TABLE IF EXISTS ") + t);
      Must(live_db::SchemaOf(t));
    }
    // Tenants 1 and 2 may have been asked before: their indexes go with the tables.
    for (int64_t tenant : {1, 2}) chatRobot::EntriesChanged(tenant);
  }

  static std::optional<std::string> Ask(int64_t tenant, const std::string& question) {
    return chatRobot::FindAnswer(tenant, question);
  }

  static inline models::Handle lock_;
};

TEST_F(RobotAnswerLive, AnswersFollowTheKnowledgeEntries) {
  Must(
      "INSERT INTO business_knowledge (id, business_id, type, title, title_extra, content) VALUES "
      "(10, 1, 1, '营业时间', '几点开门', '九点到六点'), (11, 2, 1, '营业时间', '', '别人的')");
  EXPECT_EQ(Ask(1, "请问营业时间是？"), std::nullopt);  // asked before the mirror: built empty

  ASSERT_FALSE(chatRobot::UpdateromKnow("1", "10", "add"));
  EXPECT_EQ(Ask(1, "请问营业时间是？"), "九点到六点");
  EXPECT_EQ(Ask(1, "你们几点开门"), "九点到六点");
  EXPECT_EQ(Ask(1, "今天天气不错"), std::nullopt);
  // The other tenant's entry is not mirrored into tenant 1, nor answers it.
  EXPECT_EQ(chatRobot::UpdateromKnow("1", "11", "add"), "内容不存在");
  EXPECT_EQ(Ask(2, "营业时间"), std::nullopt);

  Must("UPDATE business_knowledge SET content = '全天营业', title_extra = '' WHERE id = 10");
  ASSERT_FALSE(chatRobot::UpdateromKnow("1", "10", "edit"));
  EXPECT_EQ(Ask(1, "营业时间"), "全天营业");
  EXPECT_EQ(Ask(1, "你们几点开门"), std::nullopt);

  // No longer of kind 1: the robot forgets it.
  Must("UPDATE business_knowledge SET type = 2 WHERE id = 10");
  EXPECT_EQ(chatRobot::UpdateromKnow("1", "10", "edit"), "内容不存在");
  EXPECT_EQ(Ask(1, "营业时间"), std::nullopt);

  Must("UPDATE business_knowledge SET type = 1 WHERE id = 10");
  ASSERT_FALSE(chatRobot::UpdateromKnow("1", "10", "edit"));
  EXPECT_EQ(Ask(1, "营业时间"), "全天营业");
  ASSERT_FALSE(chatRobot::UpdateromKnow("1", "10,11", "del"));
  EXPECT_EQ(Ask(1, "营业时间"), std::nullopt);
  EXPECT_EQ(models::DB().M("chat_robot").Count().value, 0);
}

TEST_F(RobotAnswerLive, NothingForEmptyQuestionsOrNoTenant) {
  Must("INSERT INTO chat_robot (business_id, title, content) VALUES (1, '营业时间', '九点')");
  EXPECT_EQ(Ask(1, "营业时间"), "九点");
  for (const char* blank : {"", "  ", "，。！"}) EXPECT_EQ(Ask(1, blank), std::nullopt) << blank;
  EXPECT_EQ(Ask(0, "营业时间"), std::nullopt);
}

}  // namespace
