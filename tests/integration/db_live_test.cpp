// The query builder against a real MariaDB. Runs only when
// VELINOR_TEST_DB_SOCKET names the socket of a throw-away server; works in its
// own scratch database `velinor_unit`, dropped and created afresh.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "live_db.h"
#include "models/db/db.h"
#include "support/db_fault.h"
#include "utils/settings.h"

using models::DB;
using utils::Row;

namespace {

using live_db::Must;

class DbLive : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { live_db::OpenScratch("velinor_unit", lock_); }

  static void TearDownTestSuite() { lock_.reset(); }

  void SetUp() override {
    if (!std::getenv("VELINOR_TEST_DB_SOCKET")) GTEST_SKIP() << "VELINOR_TEST_DB_SOCKET not set";
    utils::EditSettings([](utils::Settings& s) {
      s.db_pool = 4;
      s.runmode = "prod";
    });
    models::Register();  // also forgets column lists cached by earlier tests
    Must(
        "CREATE OR REPLACE TABLE items (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(100) "
        "NOT NULL DEFAULT '', n INT NULL, amount DECIMAL(10,2) NULL, password VARCHAR(64) NOT "
        "NULL DEFAULT '')");
    // The primary key is neither called id nor the first column.
    Must(
        "CREATE OR REPLACE TABLE codes (label VARCHAR(50) NOT NULL DEFAULT '', code VARCHAR(20) "
        "PRIMARY KEY)");
  }

  static inline models::Handle lock_;

  static int64_t AddItem(const std::string& name) {
    auto [id, err] = DB().M("items").Insert({{"name", name}});
    EXPECT_FALSE(err) << *err;
    return id;
  }
};

TEST_F(DbLive, AwkwardTextStoredUnchangedAndMatched) {
  const std::string text = "it's a \\ back\\slash 😀 \"q\" <a>&=./?`%_";
  auto [id, err] = DB().M("items").Insert({{"name", text}, {"token", "not a column"}});
  ASSERT_FALSE(err) << *err;
  ASSERT_GT(id, 0);
  Row row = DB().M("items").Find(id).value;
  EXPECT_EQ(row["name"], text);
  EXPECT_EQ(row["n"], "");  // NULL
  EXPECT_EQ(DB().M("items").Where("name", text).Count().value, 1);

  const std::string changed = text + "'\\";
  ASSERT_FALSE(DB().M("items").Where("id", id).Update({{"name", changed}, {"x", "y"}}).error);
  EXPECT_EQ(DB().M("items").Where("name", changed).GetField("id").value, std::to_string(id));
  EXPECT_EQ(DB().M("items").Where(models::Cond::In("name", {changed})).Count().value, 1);
}

TEST_F(DbLive, InAndOrder) {
  for (int i = 1; i <= 8; ++i) AddItem("n" + std::to_string(i));
  auto ids = DB().M("items")
                 .Where(models::Cond::In("id", {"7", "3", "5"}))
                 .Order("id", models::Dir::kAsc)
                 .GetColumn("id")
                 .value;
  EXPECT_EQ(ids, (std::vector<std::string>{"3", "5", "7"}));
}

TEST_F(DbLive, FindAndDeleteByRealPrimaryKey) {
  ASSERT_FALSE(DB().M("codes").Insert({{"label", "L"}, {"code", "abc"}}).error);
  ASSERT_FALSE(DB().M("codes").Insert({{"label", "abc"}, {"code", "zzz"}}).error);
  EXPECT_EQ(DB().M("codes").GetPk(), "code");
  EXPECT_EQ(DB().M("codes").Find("abc").value["label"], "L");
  auto dup = DB().M("codes").Insert({{"label", "again"}, {"code", "abc"}});
  ASSERT_TRUE(dup.error);
  EXPECT_NE(dup.error->find("1062"), std::string::npos) << *dup.error;
  ASSERT_FALSE(DB().M("codes").Delete("abc").error);
  EXPECT_EQ(DB().M("codes").GetColumn("code").value, std::vector<std::string>{"zzz"});
}

TEST_F(DbLive, CountSumAndAliases) {
  for (int i = 0; i < 5; ++i) AddItem("c");
  EXPECT_EQ(DB().M("items").Order("id", models::Dir::kDesc).Limit(2).Page(2).Count().value, 5);
  EXPECT_EQ(DB().M("items").Where("id", models::Op::kGt, 3).Count().value, 2);
  EXPECT_EQ(DB().M("items").Sum("amount").value, 0.0);  // all NULL
  EXPECT_EQ(DB().M("items").Where(models::Cond::In("id", {"1", "2"})).Sum("amount").value, 0.0);
  ASSERT_FALSE(
      DB().M("items").Where(models::Cond::In("id", {"1", "2"})).Update({{"amount", "1.25"}}).error);
  EXPECT_DOUBLE_EQ(DB().M("items").Sum("amount").value, 2.5);
  EXPECT_EQ(DB().M("items").Sum("no_such_column").error, models::kUnknownColumn);

  auto rows = DB().M("items").Field("count(*) as n,sum(amount) as total").Select().value;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["n"], "5");
  EXPECT_EQ(rows[0]["total"], "2.50");
  EXPECT_TRUE(DB().M("items").Where("id", 999).Select().value.empty());
  EXPECT_TRUE(DB().Query("SELECT nonsense FROM nowhere").value.empty());
}

TEST_F(DbLive, RollbackThroughOrmLeavesNoRow) {
  utils::Error err;
  models::Handle h = models::Acquire(&err);
  ASSERT_TRUE(h) << *err;
  ASSERT_FALSE(h->Begin());
  auto [id, ierr] = DB().Orm(h).M("items").Insert({{"name", "tx"}});
  ASSERT_FALSE(ierr) << *ierr;
  EXPECT_EQ(DB().Orm(h).M("items").Count().value, 1);
  EXPECT_EQ(DB().M("items").Count().value, 0);  // another connection does not see it yet
  ASSERT_FALSE(h->Rollback());
  EXPECT_EQ(DB().M("items").Count().value, 0);
  EXPECT_TRUE(DB().M("items").Find(id).value.empty());
}

TEST_F(DbLive, ColumnListFollowsAlterTable) {
  AddItem("before");  // caches the column list
  Must("ALTER TABLE items ADD COLUMN note VARCHAR(20) NOT NULL DEFAULT ''");
  auto [id, err] = DB().M("items").Insert({{"name", "after"}, {"note", "seen"}});
  ASSERT_FALSE(err) << *err;
  EXPECT_EQ(DB().M("items").Find(id).value["note"], "seen");

  // A cached column that no longer exists: the "unknown column" failure
  // refreshes the list and the write goes through once more without it.
  Must("ALTER TABLE items DROP COLUMN note");
  ASSERT_FALSE(DB().M("items").Where("id", id).Update({{"name", "renamed"}, {"note", "x"}}).error);
  EXPECT_EQ(DB().M("items").Find(id).value["name"], "renamed");
}

TEST_F(DbLive, DevModePrintsMaskedSql) {
  std::string out;
  {
    utils::ScopedSettings dev([](utils::Settings& s) { s.runmode = "dev"; });
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(
        DB().M("items").Where("password", "secret-value").Where("name", "visible").Select().error);
    out = ::testing::internal::GetCapturedStdout();
  }
  EXPECT_EQ(out.rfind("[ORM] ", 0), 0u) << out;
  EXPECT_NE(out.find("`password` = '***'"), std::string::npos) << out;
  EXPECT_NE(out.find("'visible'"), std::string::npos) << out;
  EXPECT_EQ(out.find("secret-value"), std::string::npos) << out;
}

TEST_F(DbLive, KilledConnectionIsReplaced) {
  models::Handle victim = models::Acquire();
  ASSERT_TRUE(victim);
  std::string victim_id =
      DB().Orm(victim).Query("SELECT CONNECTION_ID() AS cid").value.at(0).at("cid");
  Must("KILL " + victim_id);  // sent on another pooled connection
  // Gone between statements: reopened and answered on this very use.
  auto res = DB().Orm(victim).Query("SELECT CONNECTION_ID() AS cid");
  EXPECT_FALSE(res.error) << *res.error;  // the failed first try is not the answer
  auto& rows = res.value;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0]["cid"], victim_id);

  // A write sent again after the loss reports the resend's success, not the loss.
  Must("KILL " + rows[0]["cid"]);
  auto [id, err] = DB().Orm(victim).M("items").Insert({{"name", "resent"}});
  EXPECT_FALSE(err) << *err;
  EXPECT_EQ(DB().M("items").Find(id).value["name"], "resent");
}

TEST_F(DbLive, WriteWhoseColumnsCannotBeReadSendsNothing) {
  // Tables whose column lists are not cached yet: the first write reads them.
  Must("CREATE OR REPLACE TABLE fresh (id INT AUTO_INCREMENT PRIMARY KEY, name VARCHAR(20))");
  Must("INSERT INTO fresh (name) VALUES ('kept')");
  models::FailStatementsForTest("SHOW COLUMNS", 2013,
                                "Error 2013 (HY000): Lost connection to server during query");
  auto [id, insert_err] = DB().M("fresh").Insert({{"name", "x"}});
  auto update_err = DB().M("fresh").Where("id", 1).Update({{"name", "y"}}).error;
  auto delete_err = DB().M("fresh").Delete(1).error;
  models::FailStatementsForTest("");
  for (const auto& err : {insert_err, update_err, delete_err}) {
    ASSERT_TRUE(err);
    EXPECT_EQ(models::KindOfError(*err), models::ErrorKind::kConnection) << *err;
  }
  // Nothing reached the table: no row of defaults, no blanked name.
  EXPECT_EQ(DB().M("fresh").GetColumn("name").value, std::vector<std::string>{"kept"});

  // The failed read was not remembered as a table without columns.
  auto [id2, err2] = DB().M("fresh").Insert({{"name", "later"}});
  ASSERT_FALSE(err2) << *err2;
  EXPECT_EQ(DB().M("fresh").Find(id2).value["name"], "later");
}

// Another session holds the table longer than db_timeout_s: the write fails as
// an outage (answered "服务繁忙，请稍后再试"), and the server has given it up by
// then, so it does not land when the lock goes.
TEST_F(DbLive, WriteCutOffByTheTimeoutNeverLands) {
  utils::ScopedSettings quick([](utils::Settings& s) { s.db_timeout_s = 2; });
  models::Register();
  AddItem("before");  // the column list is cached: the write is the one statement
  models::Handle holder = models::Acquire();
  ASSERT_TRUE(holder);
  ASSERT_FALSE(DB().Orm(holder).Exec("LOCK TABLES items WRITE").error);
  auto [id, err] = DB().M("items").Insert({{"name", "late"}});
  ASSERT_TRUE(err);
  EXPECT_EQ(models::KindOfError(*err), models::ErrorKind::kConnection) << *err;
  // Nothing of it still waits for the lock on the server.
  auto waiting = DB().Query(
      "SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() AND "
      "INFO LIKE '%INSERT INTO `items`%'");
  ASSERT_FALSE(waiting.error) << *waiting.error;
  EXPECT_EQ(waiting.value.at(0)["n"], "0");
  ASSERT_FALSE(DB().Orm(holder).Exec("UNLOCK TABLES").error);
  holder.reset();
  EXPECT_EQ(DB().M("items").Where("name", "late").Count().value, 0);
  // The connection the write used still works.
  EXPECT_EQ(DB().M("items").Where("name", "before").Count().value, 1);
}

// A request's statements share its deadline: under a held lock the first one
// takes what is left of it, not a db_timeout_s of its own, and what follows
// fails as well; nothing lands.
TEST_F(DbLive, StatementsOfARequestShareItsDeadline) {
  AddItem("before");
  models::Handle holder = models::Acquire();
  ASSERT_TRUE(holder);
  ASSERT_FALSE(DB().Orm(holder).Exec("LOCK TABLES items WRITE").error);
  utils::Error first, second;
  {
    // db_timeout_s is 10 here: only the scope can end these statements early.
    models::DeadlineScope request(std::chrono::milliseconds(500));
    first = DB().M("items").Insert({{"name", "one"}}).error;
    second = DB().M("items").Insert({{"name", "two"}}).error;
  }
  ASSERT_FALSE(DB().Orm(holder).Exec("UNLOCK TABLES").error);
  holder.reset();
  ASSERT_TRUE(first);
  EXPECT_EQ(models::KindOfError(*first), models::ErrorKind::kConnection) << *first;
  ASSERT_TRUE(second);
  EXPECT_EQ(models::KindOfError(*second), models::ErrorKind::kConnection) << *second;
  EXPECT_EQ(DB().M("items").Count().value, 1);
}

// Values reach the server quoted by its own connection, so they come back
// exactly whether or not the session's sql_mode takes backslashes literally.
TEST_F(DbLive, ValuesRoundTripUnderEitherSqlMode) {
  const std::vector<std::string> values = {
      "it's",          "back\\slash",   "\\'",    "'\\",         std::string("a\0b", 3),
      "end\\",         "\"dq\" ''",     "😀 中文", "%_ \n\r\x1a", std::string("\\\0'", 3),
      "\\' OR '1'='1", "' OR 1=1; -- ",
  };
  for (const char* mode :
       {"NO_ENGINE_SUBSTITUTION", "NO_BACKSLASH_ESCAPES,NO_ENGINE_SUBSTITUTION"}) {
    models::Handle h = models::Acquire();
    ASSERT_TRUE(h);
    ASSERT_FALSE(DB().Orm(h).Exec(std::string("SET SESSION sql_mode='") + mode + "'").error);
    for (const auto& v : values) {
      auto [id, err] = DB().Orm(h).M("items").Insert({{"name", v}});
      ASSERT_FALSE(err) << mode << ": " << *err;
      EXPECT_EQ(DB().Orm(h).M("items").Find(id).value["name"], v) << mode;
      EXPECT_EQ(DB().Orm(h).M("items").Where("id", id).Where("name", v).Count().value, 1) << mode;
      EXPECT_EQ(DB().Orm(h).M("items").Where(models::Cond::In("name", {v})).Count().value, 1)
          << mode;
      const std::string changed = v + "\\'";
      ASSERT_FALSE(DB().Orm(h).M("items").Where("id", id).Update({{"name", changed}}).error);
      EXPECT_EQ(DB().M("items").Find(id).value["name"], changed) << mode;
    }
    EXPECT_EQ(DB().Orm(h).M("items").Count().value, static_cast<int64_t>(values.size())) << mode;
    Must("DELETE FROM items");
    // The pool's next user gets the server's usual mode back.
    ASSERT_FALSE(DB().Orm(h).Exec("SET SESSION sql_mode='NO_ENGINE_SUBSTITUTION'").error);
  }
}

TEST_F(DbLive, ManyThreadsShareASmallPool) {
  utils::EditSettings([](utils::Settings& s) { s.db_pool = 2; });
  models::Register();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 10; ++i) AddItem("t" + std::to_string(t));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(DB().M("items").Count().value, 40);
  EXPECT_EQ(DB().M("items").Where("name", "t3").Count().value, 10);
}

TEST_F(DbLive, ExhaustedPoolFailsTheStatementAfterTheWait) {
  utils::ScopedSettings small([](utils::Settings& s) {
    s.db_pool = 1;
    s.db_wait_ms = 20;
  });
  models::Register();
  models::Handle held = models::Acquire();
  ASSERT_TRUE(held);
  utils::Error err;
  EXPECT_EQ(models::Acquire(&err), nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("no free database connection within 20 ms"), std::string::npos) << *err;
  EXPECT_EQ(models::KindOfError(*err), models::ErrorKind::kConnection) << *err;
  auto [id, insert_err] = DB().M("items").Insert({{"name", "waits"}});
  EXPECT_TRUE(insert_err);
  held.reset();
  EXPECT_GT(AddItem("free again"), 0);
}

}  // namespace
