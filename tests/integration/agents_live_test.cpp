// Deleting agents against a real MariaDB (runs only when VELINOR_TEST_DB_SOCKET
// names the socket of a throw-away server): the skill groups and the accounts
// change together, or neither does.
#include <gtest/gtest.h>

#include <cstdlib>

#include "live_db.h"
#include "models/businessUser/business_user.h"
#include "models/db/db.h"
#include "utils/settings.h"

using models::DB;

namespace {

using live_db::Must;

class AgentsLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("VELINOR_TEST_DB_SOCKET")) return;
    live_db::OpenScratch("velinor_unit_agents", lock_);
    utils::EditSettings([](utils::Settings& s) { s.runmode = "prod"; });
    models::Register();
  }
  static void TearDownTestSuite() { lock_.reset(); }

  void SetUp() override {
    if (!std::getenv("VELINOR_TEST_DB_SOCKET")) GTEST_SKIP() << "VELINOR_TEST_DB_SOCKET not set";
    for (const char* t : {"business_user", "business_technique"}) {
      Must(std::string("DROP TABLE IF EXISTS ") + t);
      Must(live_db::SchemaOf(t));
    }
    // Tenant 1: owner 1, agents 2 and 3; tenant 2: agent 4.
    for (const char* row :
         {"(1, 1, 'o', 1)", "(2, 1, 'a2', 0)", "(3, 1, 'a3', 0)", "(4, 2, 'b4', 0)"})
      Must(std::string("INSERT INTO business_user (id, business_id, username, is_supper) VALUES ") +
           row);
    Must(
        "INSERT INTO business_technique (id, business_id, business_user_ids) VALUES "
        "(1, 1, '1,2,3'), (2, 1, '3'), (3, 2, '2,4')");
  }

  static std::vector<std::string> Groups() {
    return DB()
        .M("business_technique")
        .Order("id", models::Dir::kAsc)
        .GetColumn("business_user_ids")
        .value;
  }
  static std::vector<std::string> Agents() {
    return DB().M("business_user").Order("id", models::Dir::kAsc).GetColumn("id").value;
  }

  static inline models::Handle lock_;
};

TEST_F(AgentsLive, DeletesFromGroupsAndAccountsOfTheTenant) {
  EXPECT_FALSE(models::businessUser::Delinfo("1,2,4", "1"));
  // Every named id leaves the tenant's groups; the owner's account and the
  // other tenant's agent and group stay.
  EXPECT_EQ(Groups(), (std::vector<std::string>{"3", "3", "2,4"}));
  EXPECT_EQ(Agents(), (std::vector<std::string>{"1", "3", "4"}));
}

TEST_F(AgentsLive, AFailedDeleteLeavesTheGroupsWhole) {
  // The delete's own condition names a column that is gone: it is refused
  // after the groups were rewritten in the same transaction (by the server,
  // or before it when the column list was read after the change).
  Must("ALTER TABLE business_user CHANGE is_supper supper TINYINT NOT NULL DEFAULT 0");
  auto err = models::businessUser::Delinfo("2", "1");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->find("is_supper") != std::string::npos || *err == models::kUnknownColumn)
      << *err;
  EXPECT_EQ(Groups(), (std::vector<std::string>{"1,2,3", "3", "2,4"}));
  EXPECT_EQ(Agents(), (std::vector<std::string>{"1", "2", "3", "4"}));
}

}  // namespace
