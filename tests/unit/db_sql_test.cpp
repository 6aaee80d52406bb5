// SQL texts of the query builder, checked without a server.
#include <gtest/gtest.h>

#include <functional>

#include "models/db/db.h"
#include "utils/common.h"
#include "utils/config.h"

using models::DB;
using utils::List;
using utils::Map;
using utils::Row;
using utils::Value;

TEST(DbParseField, QuotesNamesAndLeavesExpressions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"id", "`id`"},
      {" id , name ", "`id`,`name`"},
      {"t.name", "`t`.`name`"},
      {"t . *", "`t`.*"},
      {"*", "*"},
      {"*,(comment_score / (comment_times * 5)) as rate",
       "*,(comment_score / (comment_times * 5)) as rate"},
      {"count(*) as n", "count(*) as n"},
      {"id,count(*) as n", "`id`,count(*) as n"},
      // Upper-case AS is not an alias to the quoting rule.
      {"name AS n", "`name AS n`"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(models::parseField(in), want) << in;
}

struct WhereCase {
  std::string name;
  std::function<void(DB&)> apply;
  std::string want;
};

TEST(DbWhere, ConditionGrammar) {
  const std::vector<WhereCase> cases = {
      {"two args", [](DB& d) { d.Where("business_id", 7); }, " WHERE  `business_id` = '7' "},
      {"two args chained", [](DB& d) { d.Where("business_id", 7).Where("status", "1"); },
       " WHERE  `business_id` = '7'  AND  `status` = '1' "},
      {"two args escaped", [](DB& d) { d.Where("name", "a'b\\c"); },
       " WHERE  `name` = 'a\\'b\\\\c' "},
      {"value map",
       [](DB& d) {
         d.Where(Value(Map{{"b", "2"}, {"a", 1}}));
       },
       " WHERE  `a` = '1'  AND `b` = '2' "},
      {"row",
       [](DB& d) {
         d.Where(Row{{"t.a", "x"}});
       },
       " WHERE  `t`.`a` = 'x' "},
      {"raw text", [](DB& d) { d.Where("id > 3 OR id < 1"); }, " WHERE (id > 3 OR id < 1)"},
      {"raw text after term", [](DB& d) { d.Where("a", 1).Where("b<2"); },
       " WHERE  `a` = '1'  AND (b<2)"},
      {"one arg of another kind", [](DB& d) { d.Where(Value(5)).Where(Value(List{})); }, ""},
      {"empty map", [](DB& d) { d.Where(Value(Map{})).Where(Row{}); }, ""},
      {"in with text", [](DB& d) { d.Where("id", "in", "3,5,7"); },
       " WHERE  `id` in ('3','5','7') "},
      {"IN with int list",
       [](DB& d) {
         d.Where("id", "IN", std::vector<int64_t>{3, 5});
       },
       " WHERE  `id` IN ('3','5') "},
      {"in with text list",
       [](DB& d) {
         d.Where("name", "In", std::vector<std::string>{"a,b", "c'"});
       },
       " WHERE  `name` In ('a,b','c\\'') "},
      {"in with a number", [](DB& d) { d.Where("id", "in", 5); }, " WHERE  `id` in ('5') "},
      {"comparison keeps commas", [](DB& d) { d.Where("name", "!=", "3,5"); },
       " WHERE  `name` != '3,5' "},
      {"like", [](DB& d) { d.Where("title", "like", "%a%"); }, " WHERE  `title` like '%a%' "},
      {"list with another operator",
       [](DB& d) {
         d.Where("id", "=", List{Value(1), Value("2")});
       },
       " WHERE  `id` = '1','2' "},
      {"between", [](DB& d) { d.Where("t", "between", "2020-01-01", 9); },
       " WHERE  `t` BETWEEN '2020-01-01' AND '9' "},
      {"four args other operator", [](DB& d) { d.Where("t", "in", 1, 2); }, ""},
  };
  for (const auto& c : cases) {
    DB db;
    db.M("t");
    c.apply(db);
    EXPECT_EQ(db.where(), c.want) << c.name;
  }
}

TEST(DbSelect, LimitClause) {
  struct Case {
    Value page, limit;
    std::string tail;
  };
  const std::vector<Case> cases = {
      {3, 20, " LIMIT 40,20"},
      {"2", "", " LIMIT 10000,10000"},
      {"", 5, " LIMIT 5"},
      {"0", 5, " LIMIT 5"},
      {0, "", ""},
      {1, "10", " LIMIT 0,10"},
      {"", "", ""},
      // A form value is cut to its number, never pasted into the SQL.
      {"", "5;DROP TABLE t", " LIMIT 0"},
  };
  for (const auto& c : cases) {
    auto rows = DB().M("t").Page(c.page).Limit(c.limit).Select(true);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("sql"), "SELECT * FROM `t` " + c.tail)
        << utils::GetString(c.page) << "/" << utils::GetString(c.limit);
  }
}

TEST(DbSelect, FullTextAndReset) {
  DB db;
  db.M("t").Field("id,count(*) as n").Where("a", 1).Group("a").Order("id desc").Limit(5);
  EXPECT_EQ(db.Select(true)[0].at("sql"),
            "SELECT `id`,count(*) as n FROM `t`  WHERE  `a` = '1'  GROUP BY `a` ORDER BY id desc"
            " LIMIT 5");
  db.M("u");
  EXPECT_EQ(db.Select(true)[0].at("sql"), "SELECT * FROM `u` ");
  EXPECT_TRUE(DB().M("").Select(true).empty());
}

class DbWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    models::SetTableColumnsForTest("unit_user", {"id", "name", "password", "business_id"}, "id");
  }
};

TEST_F(DbWrite, InsertKeepsOnlyColumns) {
  Row row{{"name", "O'Hara"},
          {"password", "p"},
          {"token", "t"},
          {"business_id", "3"},
          {"Name", "case differs"}};
  auto [id, sql] = DB().M("unit_user").Insert(row, true);
  EXPECT_EQ(id, 0);
  ASSERT_TRUE(sql);
  EXPECT_EQ(*sql,
            "INSERT INTO `unit_user` (`business_id`,`name`,`password`) VALUES "
            "('3','O\\'Hara','p')");
  // No column to write is refused, never sent as a row of defaults.
  EXPECT_EQ(DB().M("unit_user").Insert({{"token", "x"}}, true).second, models::kNothingToWrite);
  EXPECT_EQ(DB().M("unit_user").Insert({{"token", "x"}}).second, models::kNothingToWrite);
}

TEST_F(DbWrite, UpdateKeepsOnlyColumnsAndNeedsCondition) {
  Row row{{"name", "n"}, {"token", "t"}, {"id", "9"}};
  EXPECT_EQ(DB().M("unit_user").Where("id", 3).Update(row, true),
            "UPDATE `unit_user` SET `id`='9',`name`='n'  WHERE  `id` = '3' ");
  EXPECT_EQ(DB().M("unit_user").Update(row, true), "更新条件不存在");
  EXPECT_EQ(DB().M("unit_user").Where("id", 3).Update({{"x", "y"}}), models::kNothingToWrite);
  // Refused before anything is sent, so no server is needed to see it.
  EXPECT_EQ(DB().M("unit_user").Update(row), "更新条件不存在");
}

// "UPDATE ... SET  WHERE" would be a syntax error sent to the server.
TEST_F(DbWrite, UpdateWithoutAColumnSendsNothing) {
  const Row none{{"token", "t"}, {"repassword", "x"}};
  EXPECT_EQ(DB().M("unit_user").Where("id", 3).Update(none, true), models::kNothingToWrite);
  EXPECT_EQ(DB().M("unit_user").Where("id", 3).Update(none), models::kNothingToWrite);
}

TEST_F(DbWrite, PrimaryKeyFromColumnCache) {
  models::SetTableColumnsForTest("unit_code", {"label", "code"}, "code");
  DB db;
  db.M("unit_code");
  EXPECT_EQ(db.GetPk(), "code");
  EXPECT_EQ(db.GetTableField(true), std::vector<std::string>{"code"});
  EXPECT_EQ(db.GetTableField(), (std::vector<std::string>{"label", "code"}));
}

TEST(DbMask, HidesPasswordAndTokenValues) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT * FROM `business_user`  WHERE  `token` = 'abc'  AND  `id` = '3' ",
       "SELECT * FROM `business_user`  WHERE  `token` = '***'  AND  `id` = '3' "},
      {"UPDATE `business_user` SET `name`='n',`password`='x\\'y, z',`token`='t'  WHERE  `id` = "
       "'1' ",
       "UPDATE `business_user` SET `name`='n',`password`='***',`token`='***'  WHERE  `id` = '1' "},
      {"INSERT INTO `business_user` (`name`,`password`,`token`) VALUES ('a,b','s)e\\'c','c')",
       "INSERT INTO `business_user` (`name`,`password`,`token`) VALUES ('a,b','***','***')"},
      {"INSERT INTO t (password,b) VALUES ('p1',1),('p2',2)",
       "INSERT INTO t (password,b) VALUES ('***',1),('***',2)"},
      {"SELECT * FROM u WHERE u.TOKEN IN ('a','b') AND password_hint = 'h'",
       "SELECT * FROM u WHERE u.TOKEN IN ('***','***') AND password_hint = 'h'"},
      {"SELECT 1 FROM t WHERE `password` not between '1' and 2",
       "SELECT 1 FROM t WHERE `password` not between '***' and '***'"},
      {"UPDATE t SET password=MD5('s') WHERE id=1", "UPDATE t SET password=MD5('***') WHERE id=1"},
      {"SELECT `token`,name FROM t WHERE `name` = 'token = x'",
       "SELECT `token`,name FROM t WHERE `name` = 'token = x'"},
      {"SELECT * FROM t WHERE `password` != ''", "SELECT * FROM t WHERE `password` != '***'"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(models::MaskSecrets(in), want) << in;
}

TEST(DbErrorKind, ConnectionOrStatement) {
  using models::ErrorKind;
  const std::vector<std::pair<std::string, ErrorKind>> cases = {
      {"Error 2002 (HY000): Can't connect to local server through socket '/run/x.sock' (2)",
       ErrorKind::kConnection},
      {"Error 2013 (HY000): Lost connection to server during query", ErrorKind::kConnection},
      {"Error 2006 (HY000): connection lost during a transaction", ErrorKind::kConnection},
      {"Error 1927 (70100): Connection was killed", ErrorKind::kConnection},
      {"Error 1040 (08004): Too many connections", ErrorKind::kConnection},
      {"Error 2008: MySQL client ran out of memory", ErrorKind::kConnection},
      {"Error 1062 (23000): Duplicate entry 'Error 2002' for key 'name'", ErrorKind::kStatement},
      {"Error 1146 (42S02): Table 'v.t' doesn't exist", ErrorKind::kStatement},
      {"用户不存在", ErrorKind::kNone},
      {"Error 2002", ErrorKind::kNone},
      {"Error x2002 (HY000): y", ErrorKind::kNone},
      {"", ErrorKind::kNone},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(models::KindOfError(text), kind) << text;
}

TEST(DbUnreachable, ReadsEmptyWritesErrorAndRegisterGoesOn) {
  const std::string socket = utils::config::String("db_socket");
  const std::string name = utils::config::String("db_name", "velinor");
  utils::config::Set("db_socket", "/nonexistent/velinor.sock");
  utils::config::Set("db_name", "velinor");
  ::testing::internal::CaptureStdout();
  models::Register();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("register db Ping `default`, "), std::string::npos) << out;

  models::SetTableColumnsForTest("unit_user", {"id", "name"}, "id");
  EXPECT_TRUE(DB().M("unit_user").Select().empty());
  EXPECT_EQ(DB().M("unit_user").Count(), 0);
  EXPECT_EQ(DB().M("unit_user").Find(1), Row());
  auto [id, err] = DB().M("unit_user").Insert({{"name", "x"}});
  EXPECT_EQ(id, 0);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("/nonexistent/velinor.sock"), std::string::npos) << *err;
  EXPECT_EQ(models::KindOfError(*err), models::ErrorKind::kConnection) << *err;
  // A column list that cannot be read is the write's error, not an empty list.
  auto [id2, err2] = DB().M("unit_never_cached").Insert({{"name", "x"}});
  ASSERT_TRUE(err2);
  EXPECT_EQ(models::KindOfError(*err2), models::ErrorKind::kConnection) << *err2;
  EXPECT_EQ(models::KindOfError(*DB().M("unit_never_cached").Where("id", 1).Update({{"a", "b"}})),
            models::ErrorKind::kConnection);
  utils::Error acquire_err;
  EXPECT_EQ(models::Acquire(&acquire_err), nullptr);
  EXPECT_TRUE(acquire_err);
  utils::config::Set("db_socket", socket);
  utils::config::Set("db_name", name);
}
