// SQL texts of the query builder, checked without a server.
#include <gtest/gtest.h>

#include <functional>

#include "models/db/db.h"
#include "utils/common.h"
#include "utils/settings.h"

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
      {"condition after term",
       [](DB& d) { d.Where("a", 1).Where(models::Cond::Compare("b", "<", "2")); },
       " WHERE  `a` = '1'  AND `b` < '2'"},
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
    EXPECT_EQ(DB().M("t").Page(c.page).Limit(c.limit).SelectSql(), "SELECT * FROM `t` " + c.tail)
        << utils::GetString(c.page) << "/" << utils::GetString(c.limit);
  }
}

TEST(DbSelect, FullTextAndReset) {
  DB db;
  db.M("t").Field("id,count(*) as n").Where("a", 1).Group("a").Order("id desc").Limit(5);
  EXPECT_EQ(db.SelectSql(),
            "SELECT `id`,count(*) as n FROM `t`  WHERE  `a` = '1'  GROUP BY `a` ORDER BY id desc"
            " LIMIT 5");
  db.M("u");
  EXPECT_EQ(db.SelectSql(), "SELECT * FROM `u` ");
  // No table, no statement: nothing is sent and nothing fails.
  auto none = DB().M("").Select();
  EXPECT_TRUE(none.ok());
  EXPECT_TRUE(none.value.empty());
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
  EXPECT_EQ(DB().M("unit_user").InsertSql(row),
            "INSERT INTO `unit_user` (`business_id`,`name`,`password`) VALUES "
            "('3','O\\'Hara','p')");
  // No column to write is refused, never sent as a row of defaults.
  EXPECT_EQ(DB().M("unit_user").Insert({{"token", "x"}}).error, models::kNothingToWrite);
}

TEST_F(DbWrite, UpdateKeepsOnlyColumnsAndNeedsCondition) {
  Row row{{"name", "n"}, {"token", "t"}, {"id", "9"}};
  EXPECT_EQ(DB().M("unit_user").Where("id", 3).UpdateSql(row),
            "UPDATE `unit_user` SET `id`='9',`name`='n'  WHERE  `id` = '3' ");
  EXPECT_EQ(DB().M("unit_user").Where("id", 3).Update({{"x", "y"}}).error, models::kNothingToWrite);
  // Refused before anything is sent, so no server is needed to see it.
  EXPECT_EQ(DB().M("unit_user").Update(row).error, "更新条件不存在");
}

// "UPDATE ... SET  WHERE" would be a syntax error sent to the server.
TEST_F(DbWrite, UpdateWithoutAColumnSendsNothing) {
  const Row none{{"token", "t"}, {"repassword", "x"}};
  EXPECT_EQ(DB().M("unit_user").Where("id", 3).Update(none).error, models::kNothingToWrite);
  // An increment alone is something to write.
  EXPECT_EQ(DB().M("unit_user").Where("id", 3).UpdateSql(none, {models::Set::Add("n", 1)}),
            "UPDATE `unit_user` SET `n` = `n` + 1  WHERE  `id` = '3' ");
}

TEST_F(DbWrite, PrimaryKeyFromColumnCache) {
  models::SetTableColumnsForTest("unit_code", {"label", "code"}, "code");
  DB db;
  db.M("unit_code");
  EXPECT_EQ(db.GetPk(), "code");
  EXPECT_EQ(db.GetTableField(true), std::vector<std::string>{"code"});
  EXPECT_EQ(db.GetTableField(), (std::vector<std::string>{"label", "code"}));
}

TEST(DbMask, HidesPasswordTokenAndKeyValues) {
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
      {"UPDATE `chat_tuling` SET `keys`='k-1',`uid`='u'  WHERE  `keys` = 'k-2' ",
       "UPDATE `chat_tuling` SET `keys`='***',`uid`='u'  WHERE  `keys` = '***' "},
      {"INSERT INTO `chat_tuling` (`keys`,`maxtimes`) VALUES ('k-3',5)",
       "INSERT INTO `chat_tuling` (`keys`,`maxtimes`) VALUES ('***',5)"},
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
  utils::ScopedSettings unreachable([](utils::Settings& s) {
    s.db_socket = "/nonexistent/velinor.sock";
    s.db_name = "velinor";
  });
  ::testing::internal::CaptureStdout();
  models::Register();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("register db Ping `default`, "), std::string::npos) << out;

  models::SetTableColumnsForTest("unit_user", {"id", "name"}, "id");
  // A failed read is an error, not an empty result; its value is still empty.
  auto rows = DB().M("unit_user").Select();
  EXPECT_TRUE(rows.error);
  EXPECT_TRUE(rows.value.empty());
  auto count = DB().M("unit_user").Count();
  EXPECT_TRUE(count.error);
  EXPECT_EQ(count.value_or_empty(), 0);
  auto found = DB().M("unit_user").Find(1);
  EXPECT_TRUE(found.error);
  EXPECT_EQ(found.value, Row());
  auto [id, err] = DB().M("unit_user").Insert({{"name", "x"}});
  EXPECT_EQ(id, 0);
  ASSERT_TRUE(err);
  EXPECT_NE(err->find("/nonexistent/velinor.sock"), std::string::npos) << *err;
  EXPECT_EQ(models::KindOfError(*err), models::ErrorKind::kConnection) << *err;
  // A column list that cannot be read is the write's error, not an empty list.
  auto [id2, err2] = DB().M("unit_never_cached").Insert({{"name", "x"}});
  ASSERT_TRUE(err2);
  EXPECT_EQ(models::KindOfError(*err2), models::ErrorKind::kConnection) << *err2;
  EXPECT_EQ(
      models::KindOfError(*DB().M("unit_never_cached").Where("id", 1).Update({{"a", "b"}}).error),
      models::ErrorKind::kConnection);
  utils::Error acquire_err;
  EXPECT_EQ(models::Acquire(&acquire_err), nullptr);
  EXPECT_TRUE(acquire_err);
}

TEST(SqlEscape, EveryCharacterOnce) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.b=c", R"(a\.b\=c)"},
      {"a'b", R"(a\'b)"},
      {"1.5", R"(1\.5)"},
      {R"(\')", R"(\\\')"},
      {R"(/<`=.?>'"&)", R"(\/\<\`\=\.\?\>\'\"\&)"},
      {"plain 中文 -_%;", "plain 中文 -_%;"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(models::SqlEscape(in), want) << in;
}

using models::Cond;
using models::Set;

// Conditions, increments and upserts: every value quoted by the builder,
// whatever it holds.
TEST(DbCond, Texts) {
  const std::string hostile = "1') OR ('1'='1";
  const std::vector<std::pair<Cond, std::string>> cases = {
      {Cond::Eq("t.a", "x"), "`t`.`a` = 'x'"},
      {Cond::Eq("a", hostile), R"(`a` = '1\') OR (\'1\'\=\'1')"},
      {Cond::Compare("id", "<", "9"), "`id` < '9'"},
      {Cond::Compare("title", "LIKE", "%a'%"), R"(`title` like '%a\'%')"},
      {Cond::In("id", {"3", "5"}), "`id` IN ('3','5')"},
      {Cond::In("name", {"a,b", hostile}), R"(`name` IN ('a,b','1\') OR (\'1\'\=\'1'))"},
      // An empty list matches nothing: a delete of no ids deletes no row.
      {Cond::In("id", {}), "FALSE"},
      {Cond::All({}), "TRUE"},
      {Cond::Any({}), "FALSE"},
      {Cond::All({Cond::Eq("a", "1")}), "`a` = '1'"},
      {Cond::Any({Cond::All({Cond::Eq("receive_type", "1"), Cond::Eq("receive_id", "5")}),
                  Cond::All({Cond::Eq("receive_type", "2"), Cond::Eq("send_id", "5")})}),
       "((`receive_type` = '1' AND `receive_id` = '5') OR (`receive_type` = '2' AND `send_id` = "
       "'5'))"},
      {Cond::Not(Cond::Compare("create_time", "like", "2024-01-02 13%")),
       "NOT (`create_time` like '2024-01-02 13%')"},
  };
  for (const auto& [cond, want] : cases) EXPECT_EQ(cond.sql(), want);
  EXPECT_THROW(Cond::Compare("a", "= 1 OR 1 =", "1"), std::invalid_argument);

  DB db;
  db.M("t").Where("deletes", 0).Where(Cond::Any({Cond::Eq("a", "1"), Cond::Eq("b", "2")}));
  EXPECT_EQ(db.where(), " WHERE  `deletes` = '0'  AND (`a` = '1' OR `b` = '2')");
}

TEST_F(DbWrite, IncrementsAndUpserts) {
  EXPECT_EQ(DB().M("unit_user").Where("id", 3).UpdateSql({{"name", "n"}}, {Set::Add("hits", 2)}),
            "UPDATE `unit_user` SET `name`='n',`hits` = `hits` + 2  WHERE  `id` = '3' ");
  EXPECT_EQ(DB().M("unit_user").Where("id", 3).UpdateSql({}, {Set::Add("hits", -1)}),
            "UPDATE `unit_user` SET `hits` = `hits` + -1  WHERE  `id` = '3' ");
  EXPECT_EQ(DB().M("stats").UpsertSql({{"day", "d'1"}, {"n", "1"}},
                                      {Set::Add("n", 1), Set::To("note", "x'y")}),
            "INSERT INTO `stats` (`day`,`n`) VALUES ('d\\'1','1') ON DUPLICATE KEY UPDATE "
            "`n` = `n` + 1,`note` = 'x\\'y'");
  DB previous;
  previous.M("msg").Where(Cond::Compare("id", "<", "9")).Order("id desc");
  EXPECT_EQ(DB().M("stats").UpsertSql({{"n", "1"}},
                                      {Set::AddFirst("n", previous, Cond::Eq("kind", "a"), 1)}),
            "INSERT INTO `stats` (`n`) VALUES ('1') ON DUPLICATE KEY UPDATE `n` = `n` + "
            "IFNULL((SELECT `kind` = 'a' FROM `msg`  WHERE `id` < '9' ORDER BY id desc LIMIT 1), "
            "1)");
}

// The first row of the order that meets the condition is chosen and changed
// by the statement itself, and its key comes back with the result.
TEST_F(DbWrite, UpdateFirstChoosesInTheStatement) {
  const Cond today = Cond::Eq("dates", "2026-01-02");
  DB db;
  db.M("unit_user")
      .Where(Cond::Any({Cond::Not(today), Cond::Compare("n", ">=", "1")}))
      .Order("id asc");
  EXPECT_EQ(db.UpdateFirstSql({Set::If("n", today, Set::Add("n", -1), Set::AddOf("n", "max", -1)),
                               Set::To("dates", "2026-01-02")}),
            "UPDATE `unit_user` SET `n` = IF(`dates` = '2026-01-02', `n` + -1, `max` + -1),"
            "`dates` = '2026-01-02',`id` = LAST_INSERT_ID(`id`)  WHERE (NOT (`dates` = "
            "'2026-01-02') OR `n` >= '1') ORDER BY id asc LIMIT 1");
  EXPECT_EQ(DB().M("unit_user").UpdateFirst({Set::Add("n", 1)}).error, "更新条件不存在");
}

// What a write tells the row caches: its table, the columns it sets, and the
// one row it can reach when an `id` term must hold.
TEST(DbWriteShape, RowFromConditions) {
  struct Case {
    const char* name;
    std::function<void(DB&)> apply;
    std::optional<int64_t> id;
  };
  const std::vector<Case> cases = {
      {"id alone", [](DB& d) { d.Where("id", 7); }, 7},
      {"id and tenant", [](DB& d) { d.Where("business_id", 3).Where("id", "7"); }, 7},
      {"row map",
       [](DB& d) {
         d.Where(Row{{"id", "8"}, {"status", "1"}});
       },
       8},
      {"cond all",
       [](DB& d) {
         d.Where(Cond::All({Cond::Eq("a", "1"), Cond::Eq("id", "9")}));
       },
       9},
      {"one-member in", [](DB& d) { d.Where(Cond::In("id", {"4"})); }, 4},
      {"either",
       [](DB& d) {
         d.Where(Cond::Any({Cond::Eq("id", "1"), Cond::Eq("id", "2")}));
       },
       std::nullopt},
      {"not only digits", [](DB& d) { d.Where("id", "7abc"); }, std::nullopt},
      {"other column", [](DB& d) { d.Where("business_id", 7); }, std::nullopt},
      {"no condition", [](DB&) {}, std::nullopt},
  };
  for (const auto& c : cases) {
    DB db;
    db.M("visitors");
    c.apply(db);
    auto write = db.WriteOf({"Nickname"}, false);
    EXPECT_EQ(write.table, "visitors") << c.name;
    EXPECT_EQ(write.columns, std::vector<std::string>{"nickname"}) << c.name;
    EXPECT_EQ(write.id, c.id) << c.name;
  }
  // An insert only adds rows; M() starts a new statement.
  DB db;
  db.M("visitors").Where("id", 7);
  EXPECT_TRUE(db.WriteOf({}, true).adds_only);
  EXPECT_FALSE(db.WriteOf({}, true).id);
  EXPECT_FALSE(db.M("visitors").WriteOf({}, false).id);
}
