// SQL texts of the query builder, checked without a server.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "models/db/db.h"
#include "support/db_fault.h"
#include "utils/common.h"
#include "utils/settings.h"

using models::Cond;
using models::DB;
using models::Dir;
using models::Op;
using models::Set;
using utils::List;
using utils::Map;
using utils::Row;
using utils::Value;

// parseField accepts only plain names, * and COUNT(*) or SUM(name), each with an optional AS
// alias. Names are trimmed of spaces and backquoted, and the aggregate words and AS are
// upper-cased. Anything else, such as sleep(5) or t.name, comes back quoted whole as one name, so
// it can only reach the SQL as an identifier.
TEST(DbParseField, QuotesNamesAndTheFewAggregates) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"id", "`id`"},
      {" id , name ", "`id`,`name`"},
      {"*", "*"},
      {"count(*) as n", "COUNT(*) AS `n`"},
      {"id,COUNT(*) AS n", "`id`,COUNT(*) AS `n`"},
      {"sum(visiter_sums) as visiter_sums", "SUM(`visiter_sums`) AS `visiter_sums`"},
      {"province as p", "`province` AS `p`"},
      // Any other text is a name to look up among the columns, never SQL.
      {"sleep(5)", "`sleep(5)`"},
      {"t.name", "`t.name`"},
  };
  // Each accepted input must parse without error and give exactly this text.
  for (const auto& [in, want] : cases) {
    auto parsed = models::parseField(in);
    EXPECT_FALSE(parsed.error) << in;
    EXPECT_EQ(parsed.sql, want) << in;
  }
  // A backquote could end the quoting; an empty member is no name. (Whatever
  // else a member says is a name the table's columns then refuse.)
  for (const char* in : {"na`me", "id,`x`", "count(*) as `n`", "sum(a`) as s", "", "id,,name"})
    EXPECT_EQ(models::parseField(in).error, models::kUnknownColumn) << in;
}

// One condition chain, applied to a fresh builder, and the WHERE text it must produce.
struct WhereCase {
  std::string name;
  std::function<void(DB&)> apply;
  std::string want;
};

// Values are always quoted, even numbers such as 7, and a quote or backslash inside them gets a
// backslash in front. Chained Where calls are joined with AND. An In list quotes each member on
// its own, so a comma inside a member stays part of that member.
TEST(DbWhere, ConditionGrammar) {
  const std::vector<WhereCase> cases = {
      {"equality", [](DB& d) { d.Where("business_id", 7); }, " WHERE `business_id` = '7'"},
      {"chained", [](DB& d) { d.Where("business_id", 7).Where("status", "1"); },
       " WHERE `business_id` = '7' AND `status` = '1'"},
      {"escaped", [](DB& d) { d.Where("name", "a'b\\c"); }, R"( WHERE `name` = 'a\'b\\c')"},
      {"operator", [](DB& d) { d.Where("name", Op::kNe, "3,5"); }, " WHERE `name` != '3,5'"},
      {"like", [](DB& d) { d.Where("title", Op::kLike, "%a%"); }, " WHERE `title` LIKE '%a%'"},
      {"condition after term",
       [](DB& d) { d.Where("a", 1).Where(Cond::Compare("b", Op::kLt, "2")); },
       " WHERE `a` = '1' AND `b` < '2'"},
      {"in",
       [](DB& d) {
         d.Where(Cond::In("name", {"a,b", "c'"}));
       },
       R"( WHERE `name` IN ('a,b','c\''))"},
      {"between", [](DB& d) { d.Where(Cond::Between("t", "2020-01-01", "9")); },
       " WHERE `t` BETWEEN '2020-01-01' AND '9'"},
  };
  // Each case gets a new DB with table t set by M, so no condition carries over from an earlier
  // case. where() renders the clause with a leading space.
  for (const auto& c : cases) {
    DB db;
    db.M("t");
    c.apply(db);
    EXPECT_EQ(db.where(), c.want) << c.name;
  }
}

// Every way a name or an operator reaches a statement, with text that would
// change the statement if it were pasted: each is refused before anything is
// sent, whatever the server would have answered.
TEST(DbRefusal, HostileNamesAndOperatorsAreNeverSent) {
  // The column cache for unit_guarded is filled by hand, so the column checks run without a
  // server. id, name and amount are the only names this table accepts.
  models::SetTableColumnsForTest("unit_guarded", {"id", "name", "amount"}, "id");
  // verb is the statement kind that is set to fail for the case, so a statement that did go out
  // would show up as a different error.
  struct Case {
    const char* name;
    const char* verb;  // of the statement, were it sent
    std::function<utils::Error(DB&)> run;
  };
  // Text that would close the backquoting of a name and append statements of its own if it were
  // pasted as is.
  const std::string drop = "name` = '' OR 1=1; DROP TABLE unit_guarded; -- ";
  const std::vector<Case> cases = {
      {"backquote in a condition", "SELECT",
       [&](DB& d) { return d.Where(drop, "x").Select().error; }},
      {"not a column", "SELECT", [](DB& d) { return d.Where("secret", "x").Select().error; }},
      {"expression as a column", "SELECT",
       [](DB& d) { return d.Where("name = name OR 1", "x").Count().error; }},
      {"list as a value", "SELECT",
       [](DB& d) {
         // A list used as the value of an equality is expected to be refused with the same
         // kUnknownColumn error as a bad name.
         return d.Where("id", Value(List{Value(1), Value(2)})).Select().error;
       }},
      {"operator outside the list", "SELECT",
       [](DB& d) { return d.Where("id", static_cast<Op>(99), "1").Select().error; }},
      {"backquote in In", "SELECT",
       [&](DB& d) { return d.Where(Cond::In(drop, {"1"})).Select().error; }},
      {"nested in Any", "SELECT",
       [&](DB& d) {
         // The check reaches conditions nested inside Any and Not, not only terms at the top
         // level.
         return d.Where(Cond::Any({Cond::Eq("id", "1"), Cond::Not(Cond::Eq(drop, "2"))}))
             .Select()
             .error;
       }},
      {"sub-select in a field list", "SELECT",
       [](DB& d) { return d.Field("id,(SELECT 1) as p").Select().error; }},
      {"function in a field list", "SELECT",
       [](DB& d) { return d.Field("sleep(5)").Select().error; }},
      {"alias with a backquote", "SELECT",
       [](DB& d) { return d.Field("name as `n`").Select().error; }},
      {"order by text", "SELECT",
       [](DB& d) { return d.Order("id desc, (SELECT 1)", Dir::kAsc).Select().error; }},
      {"order by a backquote", "SELECT",
       [](DB& d) { return d.Order("i`d", Dir::kAsc).Select().error; }},
      {"group by an expression", "SELECT",
       [](DB& d) { return d.Group("name,1=1").Select().error; }},
      {"sum of an expression", "SELECT",
       [](DB& d) { return d.Sum("amount) FROM unit_guarded; -- ").error; }},
      {"sum of a backquote", "SELECT", [](DB& d) { return d.Sum("a`b").error; }},
      {"a field that is no column", "SELECT", [](DB& d) { return d.GetField("password").error; }},
      {"set a backquote", "UPDATE",
       [&](DB& d) { return d.Where("id", 1).Update({}, {Set::To(drop, "x")}).error; }},
      {"add from another name", "UPDATE",
       [](DB& d) {
         // AddOf sets a column from another column plus a step, so both names are checked. Here
         // the source, secret, is not a column of the table.
         return d.Where("id", 1).Update({}, {Set::AddOf("amount", "secret", 1)}).error;
       }},
      {"condition of a set", "UPDATE",
       [&](DB& d) {
         // The condition inside Set::If is checked like a WHERE condition, so a bad name there
         // refuses the whole UpdateFirst.
         return d.Where("id", 1)
             .UpdateFirst({Set::If("amount", Cond::Eq(drop, "1"), Set::Add("amount", 1),
                                   Set::Add("amount", 2))})
             .error;
       }},
      {"upsert key", "INSERT",
       [&](DB& d) {
         // Upsert checks the column names of the row it would insert.
         return d.Upsert({{drop, "1"}}, {Set::Add("amount", 1)}).error;
       }},
      {"delete under a hostile condition", "DELETE",
       [&](DB& d) { return d.Where(drop, "1").Delete().error; }},
      {"table name", "SELECT",
       [](DB& d) { return d.M("unit_guarded` WHERE 1=1; --").Where("id", 1).Select().error; }},
  };
  // Before each case, statements of the case's verb are set to fail, and the thread's statement
  // count is read. A case passes only if it returns kUnknownColumn and the count is unchanged.
  // Together these show the refusal happened before sending, not at the server.
  for (const auto& c : cases) {
    // Were the statement sent, it would fail with this instead.
    models::FailStatementsForTest(c.verb, 1064, "Error 1064 (42000): sent");
    const uint64_t before = models::StatementsOnThisThread();
    DB db;
    db.M("unit_guarded");
    EXPECT_EQ(c.run(db), models::kUnknownColumn) << c.name;
    EXPECT_EQ(models::StatementsOnThisThread(), before) << c.name;
  }
  // The same shapes with the table's own names (and an alias of the list) are sent.
  models::FailStatementsForTest("SELECT", 1064, "Error 1064 (42000): sent");
  // With names the table has, both statements go out and return the failure set for SELECT, so the
  // count rises by exactly two. The second statement shows that ORDER BY may name an alias given
  // in the field list.
  const uint64_t before = models::StatementsOnThisThread();
  EXPECT_EQ(DB().M("unit_guarded").Where("name", "x").Order("id", Dir::kDesc).Select().error,
            "Error 1064 (42000): sent");
  EXPECT_EQ(DB().M("unit_guarded").Field("name as n").Order("n", Dir::kAsc).Select().error,
            "Error 1064 (42000): sent");
  EXPECT_EQ(models::StatementsOnThisThread(), before + 2);
  models::FailStatementsForTest("");
}

// Page is one-based: page 3 of 20 skips (3-1)*20 = 40 rows, and page 2 with an empty limit uses
// 10000 for both numbers. Page 0 or an empty page gives a bare LIMIT, and with neither value set
// no clause is written.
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
    // The table name is followed by a space even when no clause comes after it, as the empty tails
    // show.
    EXPECT_EQ(DB().M("t").Page(c.page).Limit(c.limit).SelectSql(), "SELECT * FROM `t` " + c.tail)
        << utils::GetString(c.page) << "/" << utils::GetString(c.limit);
  }
}

TEST(DbSelect, FullTextAndReset) {
  DB db;
  db.M("t")
      .Field("id,count(*) as n")
      .Where("a", 1)
      .Group("a")
      .Order("n", Dir::kDesc)
      .Order("id", Dir::kAsc)
      .Limit(5);
  // The two spaces before WHERE come from the table's trailing space and the clause's own leading
  // space. Order calls accumulate, separated by commas.
  EXPECT_EQ(db.SelectSql(),
            "SELECT `id`,COUNT(*) AS `n` FROM `t`  WHERE `a` = '1' GROUP BY `a` ORDER BY `n` "
            "DESC,`id` ASC LIMIT 5");
  // Calling M again starts a new statement, dropping the field list, condition, group, orders and
  // limit set above.
  db.M("u");
  EXPECT_EQ(db.SelectSql(), "SELECT * FROM `u` ");
  // Index places FORCE INDEX right after the table name.
  db.M("u").Index("idx_a").Where("a", 1).Order("id", Dir::kDesc).Limit(1);
  EXPECT_EQ(db.SelectSql(),
            "SELECT * FROM `u` FORCE INDEX (`idx_a`)  WHERE `a` = '1' ORDER BY `id` DESC LIMIT 1");
  // A name that could end the quoting sends nothing.
  models::SetTableColumnsForTest("u", {"id", "a"}, "id");
  // u's columns are cached just before this, so only the backquote in the index name is left to
  // make Select fail.
  EXPECT_TRUE(DB().M("u").Index("x`) UNION SELECT 1 --").Select().error);
  // No table, no statement: nothing is sent and nothing fails.
  auto none = DB().M("").Select();
  EXPECT_TRUE(none.ok());
  EXPECT_TRUE(none.value.empty());
}

// Every test of this fixture starts from the same cached column list for unit_user, with id as the
// primary key.
class DbWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    models::SetTableColumnsForTest("unit_user", {"id", "name", "password", "business_id"}, "id");
  }
};

// Keys that are not columns are dropped. Name differs from name only in case and is dropped too
// rather than merged. The columns that remain come out sorted by name (business_id, name,
// password), not in the row's order.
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

// The update also keeps only column keys, sorted so id comes before name, and it may set the
// primary key itself. Without any Where, the update is refused with the error text compared below.
TEST_F(DbWrite, UpdateKeepsOnlyColumnsAndNeedsCondition) {
  Row row{{"name", "n"}, {"token", "t"}, {"id", "9"}};
  EXPECT_EQ(DB().M("unit_user").Where("id", 3).UpdateSql(row),
            "UPDATE `unit_user` SET `id`='9',`name`='n'  WHERE `id` = '3'");
  EXPECT_EQ(DB().M("unit_user").Where("id", 3).Update({{"x", "y"}}).error, models::kNothingToWrite);
  // Refused before anything is sent, so no server is needed to see it.
  EXPECT_EQ(DB().M("unit_user").Update(row).error, "更新条件不存在");
}

// "UPDATE ... SET  WHERE" would be a syntax error sent to the server.
TEST_F(DbWrite, UpdateWithoutAColumnSendsNothing) {
  // Both keys are non-columns, so nothing is left to set. The next check shows that a single Set
  // increment makes the statement valid even with an empty row.
  const Row none{{"token", "t"}, {"repassword", "x"}};
  EXPECT_EQ(DB().M("unit_user").Where("id", 3).Update(none).error, models::kNothingToWrite);
  // An increment alone is something to write.
  EXPECT_EQ(DB().M("unit_user").Where("id", 3).UpdateSql(none, {models::Set::Add("n", 1)}),
            "UPDATE `unit_user` SET `n` = `n` + 1  WHERE `id` = '3'");
}

// The primary key comes from the cached column list, and here it is code. GetTableField(true)
// lists only the primary key; without the flag it lists all columns in cached order.
TEST_F(DbWrite, PrimaryKeyFromColumnCache) {
  models::SetTableColumnsForTest("unit_code", {"label", "code"}, "code");
  DB db;
  db.M("unit_code");
  EXPECT_EQ(db.GetPk(), "code");
  EXPECT_EQ(db.GetTableField(true), std::vector<std::string>{"code"});
  EXPECT_EQ(db.GetTableField(), (std::vector<std::string>{"label", "code"}));
}

// MaskSecrets replaces the values bound to password, token or keys columns with ***. This holds
// whatever the name's quoting or case, a table prefix, or the operator (=, IN, BETWEEN, !=), and
// inside a call such as MD5. Column lists are followed to their positions in VALUES, across
// several rows and past escaped quotes and commas inside values. Columns that only start with
// these words, such as password_hint, are left alone, as are words inside quoted text and names in
// a select list.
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

// Only the leading code decides the kind: 2002, 2013, 2006, 1927, 1040 and 2008 are connection
// errors, and other codes are statement errors. The 1062 message that mentions Error 2002 in its
// text is still a statement error. A code with nothing after it, non-digits after Error, or text
// in any other form gives kNone.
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
  // For this test only, the settings point the database at a socket path that does not exist.
  // Register is expected to print the failed ping and return.
  utils::ScopedSettings unreachable([](utils::Settings& s) {
    s.db_socket = "/nonexistent/velinor.sock";
    s.db_name = "velinor";
  });
  ::testing::internal::CaptureStdout();
  models::Register();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("register db Ping `default`, "), std::string::npos) << out;

  // unit_user's columns are cached by hand, so the calls below get as far as the connection.
  models::SetTableColumnsForTest("unit_user", {"id", "name"}, "id");
  // A failed read is an error, not an empty result; its value is still empty.
  auto rows = DB().M("unit_user").Select();
  EXPECT_TRUE(rows.error);
  EXPECT_TRUE(rows.value.empty());
  auto count = DB().M("unit_user").Count();
  EXPECT_TRUE(count.error);
  // value_or_empty gives 0 for a count that failed.
  EXPECT_EQ(count.value_or_empty(), 0);
  auto found = DB().M("unit_user").Find(1);
  EXPECT_TRUE(found.error);
  EXPECT_EQ(found.value, Row());
  // On failure Insert gives id 0, and its error names the socket path and is classed as a
  // connection error.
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
  // Acquire gives no connection and reports the failure through its out parameter.
  EXPECT_EQ(models::Acquire(&acquire_err), nullptr);
  EXPECT_TRUE(acquire_err);
}

// Conditions, increments and upserts: every value quoted by the builder,
// whatever it holds.
TEST(DbCond, Texts) {
  // A value that would close the quote and add an OR if pasted. Every quote in it is escaped, so
  // it stays one literal.
  const std::string hostile = "1') OR ('1'='1";
  // An empty In renders FALSE, an empty All renders TRUE and an empty Any renders FALSE. An All or
  // Any with several members is bracketed, but a one-member All is not.
  const std::vector<std::pair<Cond, std::string>> cases = {
      {Cond::Eq("a", hostile), R"(`a` = '1\') OR (\'1\'=\'1')"},
      {Cond::Compare("id", Op::kLt, "9"), "`id` < '9'"},
      {Cond::Compare("title", Op::kNotLike, "%a'%"), R"(`title` NOT LIKE '%a\'%')"},
      {Cond::In("id", {"3", "5"}), "`id` IN ('3','5')"},
      {Cond::In("name", {"a,b", hostile}), R"(`name` IN ('a,b','1\') OR (\'1\'=\'1'))"},
      // An empty list matches nothing: a delete of no ids deletes no row.
      {Cond::In("id", {}), "FALSE"},
      {Cond::All({}), "TRUE"},
      {Cond::Any({}), "FALSE"},
      {Cond::All({Cond::Eq("a", "1")}), "`a` = '1'"},
      {Cond::Any({Cond::All({Cond::Eq("receive_type", "1"), Cond::Eq("receive_id", "5")}),
                  Cond::All({Cond::Eq("receive_type", "2"), Cond::Eq("send_id", "5")})}),
       "((`receive_type` = '1' AND `receive_id` = '5') OR (`receive_type` = '2' AND `send_id` = "
       "'5'))"},
      {Cond::Not(Cond::Compare("create_time", Op::kLike, "2024-01-02 13%")),
       "NOT (`create_time` LIKE '2024-01-02 13%')"},
  };
  for (const auto& [cond, want] : cases) EXPECT_EQ(cond.sql(), want);

  DB db;
  // A Cond added after a plain Where is joined with AND and bracketed, so its OR does not bind
  // with the earlier term.
  db.M("t").Where("deletes", 0).Where(Cond::Any({Cond::Eq("a", "1"), Cond::Eq("b", "2")}));
  EXPECT_EQ(db.where(), " WHERE `deletes` = '0' AND (`a` = '1' OR `b` = '2')");
}

TEST_F(DbWrite, IncrementsAndUpserts) {
  // Set::Add renders column = column + n after the row's plain columns, and a negative step is
  // written as + -1. UpsertSql inserts the row and, on a duplicate key, applies each Set: Add as
  // an increment and To as a quoted assignment.
  EXPECT_EQ(DB().M("unit_user").Where("id", 3).UpdateSql({{"name", "n"}}, {Set::Add("hits", 2)}),
            "UPDATE `unit_user` SET `name`='n',`hits` = `hits` + 2  WHERE `id` = '3'");
  EXPECT_EQ(DB().M("unit_user").Where("id", 3).UpdateSql({}, {Set::Add("hits", -1)}),
            "UPDATE `unit_user` SET `hits` = `hits` + -1  WHERE `id` = '3'");
  EXPECT_EQ(DB().M("stats").UpsertSql({{"day", "d'1"}, {"n", "1"}},
                                      {Set::Add("n", 1), Set::To("note", "x'y")}),
            "INSERT INTO `stats` (`day`,`n`) VALUES ('d\\'1','1') ON DUPLICATE KEY UPDATE "
            "`n` = `n` + 1,`note` = 'x\\'y'");
}

// Several rows in one statement: a key one row lacks takes the column's
// default (never a NULL or an empty text), each changed row its own value,
// each upserted row its own increment.
TEST_F(DbWrite, ManyRowsInOneStatement) {
  // The column list is the union of the rows' column keys, with token dropped. The first row lacks
  // business_id, so it gets DEFAULT in that position.
  EXPECT_EQ(
      DB().M("unit_user")
          .InsertAllSql({{{"name", "a'"}, {"token", "t"}}, {{"name", "b"}, {"business_id", "2"}}}),
      "INSERT INTO `unit_user` (`business_id`,`name`) VALUES (DEFAULT,'a\\''),('2','b')");
  // Set::Case chooses a value per key through CASE ... WHEN, and ELSE keeps the column's own value
  // for rows not named. A Case with no branches renders the column assigned to itself.
  EXPECT_EQ(DB().M("unit_user")
                .Where(Cond::In("id", {"3", "4"}))
                .UpdateSql({}, {Set::Case("name", "id", {{"3", Set::To("name", "x")}}),
                                Set::Case("hits", "id",
                                          {{"3", Set::Add("hits", 1)}, {"4", Set::Add("hits", 2)}}),
                                Set::Case("name", "id", {})}),
            "UPDATE `unit_user` SET `name` = CASE `id` WHEN '3' THEN 'x' ELSE `name` END,`hits` = "
            "CASE `id` WHEN '3' THEN `hits` + 1 WHEN '4' THEN `hits` + 2 ELSE `hits` END,`name` = "
            "`name`  WHERE `id` IN ('3','4')");
  // AddInserted adds the value each row tried to insert, through VALUES(n), so each upserted row
  // grows by its own n.
  EXPECT_EQ(DB().M("stats").UpsertAllSql({{{"day", "d"}, {"n", "1"}}, {{"day", "e"}, {"n", "3"}}},
                                         {Set::AddInserted("n")}),
            "INSERT INTO `stats` (`day`,`n`) VALUES ('d','1'),('e','3') ON DUPLICATE KEY UPDATE "
            "`n` = `n` + VALUES(`n`)");
  // A name that could end the quoting is refused, in a branch as in the key.
  EXPECT_EQ(DB().M("unit_user").Where("id", 3).Update({}, {Set::Case("name", "i`d", {})}).error,
            models::kUnknownColumn);
  EXPECT_EQ(DB().M("unit_user")
                .Where("id", 3)
                .Update({}, {Set::Case("name", "id", {{"3", Set::To("na`me", "x")}})})
                .error,
            models::kUnknownColumn);
}

// The first row of the order that meets the condition is chosen and changed
// by the statement itself, and its key comes back with the result.
TEST_F(DbWrite, UpdateFirstChoosesInTheStatement) {
  // UpdateFirstSql appends id = LAST_INSERT_ID(id), which makes the chosen row's key readable
  // after the statement. ORDER BY with LIMIT 1 makes the statement itself pick that row. Set::If
  // renders IF(condition, then, else) from two Sets, and here AddOf takes the else value from max.
  const Cond today = Cond::Eq("dates", "2026-01-02");
  DB db;
  db.M("unit_user")
      .Where(Cond::Any({Cond::Not(today), Cond::Compare("n", Op::kGe, "1")}))
      .Order("id", Dir::kAsc);
  EXPECT_EQ(db.UpdateFirstSql({Set::If("n", today, Set::Add("n", -1), Set::AddOf("n", "max", -1)),
                               Set::To("dates", "2026-01-02")}),
            "UPDATE `unit_user` SET `n` = IF(`dates` = '2026-01-02', `n` + -1, `max` + -1),"
            "`dates` = '2026-01-02',`id` = LAST_INSERT_ID(`id`)  WHERE (NOT (`dates` = "
            "'2026-01-02') OR `n` >= '1') ORDER BY `id` ASC LIMIT 1");
  // With no condition, UpdateFirst is refused with the same error text as Update.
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
  // An id is found only where an id equality must hold for every row matched: alone, ANDed with
  // other terms, inside All, or as a one-member In. An Any of two ids, an id with non-digits,
  // another column, or no condition at all gives no id.
  const std::vector<Case> cases = {
      {"id alone", [](DB& d) { d.Where("id", 7); }, 7},
      {"id and tenant", [](DB& d) { d.Where("business_id", 3).Where("id", "7"); }, 7},
      {"all of",
       [](DB& d) {
         d.Where(Cond::All({Cond::Eq("status", "1"), Cond::Eq("id", "8")}));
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
    // Column names are lower-cased, so Nickname is reported as nickname.
    auto write = db.WriteOf({"Nickname"}, false);
    EXPECT_EQ(write.table, "visitors") << c.name;
    EXPECT_EQ(write.columns, std::vector<std::string>{"nickname"}) << c.name;
    EXPECT_EQ(write.id, c.id) << c.name;
  }
  // An insert only adds rows; M() starts a new statement.
  DB db;
  db.M("visitors").Where("id", 7);
  // With the insert flag, WriteOf reports adds_only and no id, even though an id term is set.
  EXPECT_TRUE(db.WriteOf({}, true).adds_only);
  EXPECT_FALSE(db.WriteOf({}, true).id);
  // After M, the id term set above is gone, so no id is found.
  EXPECT_FALSE(db.M("visitors").WriteOf({}, false).id);
}

// A request's statements share one deadline: what is left shrinks for all of
// them, an inner scope never outlasts the outer one, and a statement met past
// the deadline fails as an outage without reaching the pool or the server.
TEST(DbDeadline, ScopesShareAndNarrowTheBudget) {
  using std::chrono::hours;
  using std::chrono::seconds;
  // Outside any scope there is no deadline, and Remaining gives an empty optional.
  EXPECT_FALSE(models::DeadlineScope::Remaining());
  {
    models::DeadlineScope request(hours(1));
    const auto first = *models::DeadlineScope::Remaining();
    EXPECT_GT(first, seconds(0));
    EXPECT_LE(first, hours(1));
    {
      // An inner scope that asks for more than is left keeps the outer deadline. A zero budget
      // leaves at most zero.
      models::DeadlineScope longer(hours(5));
      EXPECT_LE(*models::DeadlineScope::Remaining(), first);
      models::DeadlineScope spent(seconds(0));
      EXPECT_LE(*models::DeadlineScope::Remaining(), seconds(0));
    }
    // Once the inner scopes end, the outer deadline applies again and still has time left.
    EXPECT_GT(*models::DeadlineScope::Remaining(), seconds(0));
  }
  EXPECT_FALSE(models::DeadlineScope::Remaining());
}

TEST(DbDeadline, StatementPastTheDeadlineIsNotSent) {
  models::SetTableColumnsForTest("unit_guarded", {"id", "name", "amount"}, "id");
  models::FailStatementsForTest("SELECT", 1064, "Error 1064 (42000): sent");
  const uint64_t sent = models::StatementsOnThisThread();
  const uint64_t failures = models::ConnectionFailuresOnThisThread();
  {
    // With the deadline already spent, Select fails with kDeadlinePassed, which is classed as a
    // connection error, and Acquire gives null with the same text. No statement is counted as
    // sent, and the thread's connection-failure count rises by one across both calls.
    models::DeadlineScope spent(std::chrono::seconds(0));
    auto rows = DB().M("unit_guarded").Where("id", 1).Select();
    ASSERT_TRUE(rows.error);
    EXPECT_EQ(*rows.error, models::kDeadlinePassed);
    EXPECT_EQ(models::KindOfError(*rows.error), models::ErrorKind::kConnection);
    utils::Error err;
    EXPECT_EQ(models::Acquire(&err), nullptr);
    EXPECT_EQ(err, std::string(models::kDeadlinePassed));
  }
  EXPECT_EQ(models::StatementsOnThisThread(), sent);
  EXPECT_EQ(models::ConnectionFailuresOnThisThread(), failures + 1);
  // Outside the scope the same statement goes out.
  EXPECT_EQ(DB().M("unit_guarded").Where("id", 1).Select().error, "Error 1064 (42000): sent");
  EXPECT_EQ(models::StatementsOnThisThread(), sent + 1);
  models::FailStatementsForTest("");
}

// The server's share of a budget stays under it, so the server gives a
// statement up before the client stops waiting.
TEST(DbDeadline, ServerGivesUpFirst) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // In these cases the server gets the budget less a tenth of it, with that cut capped at one
  // second. So 1 s gives 0.9, 10 s gives 9.0, 50 ms gives 0.045, and 100 s gives 99.0 rather than
  // 90. A zero or negative budget still gives 0.001.
  const std::pair<std::chrono::steady_clock::duration, double> cases[] = {
      {seconds(10), 9.0},        {seconds(1), 0.9},   {seconds(100), 99.0},
      {milliseconds(50), 0.045}, {seconds(0), 0.001}, {seconds(-3), 0.001},
  };
  for (const auto& [budget, want] : cases)
    EXPECT_DOUBLE_EQ(models::ServerSeconds(budget), want) << budget.count();
}
