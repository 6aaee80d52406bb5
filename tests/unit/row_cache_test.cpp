// What a statement may change, and the row caches that forget it.
#include "models/db/row_cache.h"

#include <gtest/gtest.h>

#include <thread>

#include "models/db/write_scan.h"
#include "utils/settings.h"

using models::RowCache;
using models::ScanWrite;
using models::WriteScan;

namespace {

struct ScanCase {
  const char* sql;
  bool writes;
  const char* table;
  std::vector<std::string> columns;  // empty: any
  bool adds_only;
  std::optional<int64_t> id;
};

TEST(ScanWrite, Statements) {
  const ScanCase cases[] = {
      {"SELECT * FROM `business_user` WHERE `id` = '1' LIMIT 1", false, "", {}, false, {}},
      {"  select 1 for update", false, "", {}, false, {}},
      {"SHOW COLUMNS FROM `x`", false, "", {}, false, {}},
      {"SET NAMES utf8mb4", false, "", {}, false, {}},
      {"START TRANSACTION", false, "", {}, false, {}},
      {"COMMIT", false, "", {}, false, {}},
      {"", false, "", {}, false, {}},
      // Plain inserts only add rows; upserts and REPLACE may change any.
      {"INSERT INTO `chat_message` (`a`) VALUES ('x')", true, "chat_message", {}, true, {}},
      {"insert ignore into t (a) select a from u", true, "t", {}, true, {}},
      {"INSERT INTO `statistics_chat` (`a`) VALUES ('on duplicate key update') ON DUPLICATE KEY "
       "UPDATE `a` = `a` + 1",
       true,
       "statistics_chat",
       {},
       false,
       {}},
      {"INSERT INTO t (a) VALUES ('ON DUPLICATE KEY UPDATE')", true, "t", {}, true, {}},
      {"REPLACE INTO `t` (id) VALUES (1)", true, "t", {}, false, {}},
      // UPDATE: the columns set, and the row when it is named by id alone.
      {"UPDATE `chat_visiter` SET `update_time` = '17', `unread` = `unread` + 1, `message` = "
       "'{\"a\":\"x, `nickname` = 1 WHERE id = 2\"}', `online` = '1' WHERE `id` = '2909'",
       true,
       "chat_visiter",
       {"update_time", "unread", "message", "online"},
       false,
       2909},
      {"UPDATE `chat_visiter` SET `online`='0'  WHERE  `id` = '7'",
       true,
       "chat_visiter",
       {"online"},
       false,
       7},
      {"UPDATE t SET Nick = CONCAT(a, ',', (b)), x.y = 2 WHERE id = 5 LIMIT 1",
       true,
       "t",
       {"nick", "y"},
       false,
       5},
      {"UPDATE t SET a = 1 WHERE id = 5 OR 1 = 1", true, "t", {"a"}, false, {}},
      {"UPDATE t SET a = 1 WHERE `id` IN ('1','2')", true, "t", {"a"}, false, {}},
      {"UPDATE t SET a = 1 WHERE business_id = '3'", true, "t", {"a"}, false, {}},
      {"UPDATE t SET a = 'it''s \\' here' WHERE id = '9'", true, "t", {"a"}, false, 9},
      {"UPDATE t SET a = 'unclosed", true, "t", {}, false, {}},
      {"UPDATE a JOIN b ON a.id = b.id SET a.x = 1", true, "*", {}, false, {}},
      {"UPDATE a, b SET a.x = b.x", true, "*", {}, false, {}},
      {"UPDATE `db`.`t` SET a = 1", true, "t", {"a"}, false, {}},
      // Deletes and table changes forget the table.
      {"DELETE FROM `business_user`  WHERE  `id` = '4'", true, "business_user", {}, false, 4},
      {"DELETE FROM t WHERE business_id = 4", true, "t", {}, false, {}},
      {"DELETE t FROM t JOIN u ON t.a = u.a", true, "*", {}, false, {}},
      {"TRUNCATE TABLE t", true, "t", {}, false, {}},
      {"ALTER TABLE `t` ADD COLUMN x INT", true, "t", {}, false, {}},
      {"DROP TABLE IF EXISTS t", true, "t", {}, false, {}},
      {"CREATE OR REPLACE TABLE t (id INT)", true, "*", {}, false, {}},
      {"CALL something()", true, "*", {}, false, {}},
      {"/* note */ UPDATE t SET a = 1 -- why\n WHERE id = 3", true, "t", {"a"}, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto scan = ScanWrite(c.sql);
    ASSERT_EQ(scan.has_value(), c.writes);
    if (!scan) continue;
    EXPECT_EQ(scan->table, c.table);
    EXPECT_EQ(scan->columns, c.columns);
    EXPECT_EQ(scan->adds_only, c.adds_only);
    EXPECT_EQ(scan->id, c.id);
  }
}

class RowCacheTest : public ::testing::Test {
 protected:
  // A loader that counts its reads and hands back the current "database" value.
  std::function<utils::Row()> Loader(int64_t id) {
    return [this, id] {
      ++loads;
      return utils::Row{{"id", std::to_string(id)}, {"nickname", name}};
    };
  }

  void Write(const char* sql) { models::NoteWrite(*ScanWrite(sql)); }

  int loads = 0;
  std::string name = "a";
};

TEST_F(RowCacheTest, ForgetsWhatAWriteMayHaveChanged) {
  RowCache cache("visitors", {"id", "nickname"});
  EXPECT_EQ(cache.Get(1, Loader(1))["nickname"], "a");
  EXPECT_EQ(cache.Get(1, Loader(1))["nickname"], "a");
  EXPECT_EQ(loads, 1);

  // Other tables, other columns and new rows leave it.
  Write("UPDATE `other` SET `nickname` = 'b' WHERE `id` = '1'");
  Write("UPDATE `visitors` SET `unread` = `unread` + 1, `message` = 'x' WHERE `id` = '1'");
  Write("INSERT INTO `visitors` (`nickname`) VALUES ('b')");
  cache.Get(1, Loader(1));
  EXPECT_EQ(loads, 1);

  // A write naming row 2 forgets row 2 only.
  cache.Get(2, Loader(2));
  name = "b";
  Write("UPDATE `visitors` SET `nickname` = 'b' WHERE `id` = '2'");
  EXPECT_EQ(cache.Get(2, Loader(2))["nickname"], "b");
  EXPECT_EQ(cache.Get(1, Loader(1))["nickname"], "a");
  EXPECT_EQ(loads, 3);

  // Writes it cannot pin down forget everything.
  for (const char* sql : {"UPDATE `visitors` SET `nickname` = 'b' WHERE `business_id` = '3'",
                          "UPDATE visitors v JOIN x ON 1 SET v.nickname = 'b'",
                          "DELETE FROM `visitors` WHERE `id` > 0", "TRUNCATE visitors"}) {
    SCOPED_TRACE(sql);
    const int before = loads;
    Write(sql);
    EXPECT_EQ(cache.Get(1, Loader(1))["nickname"], "b");
    EXPECT_EQ(loads, before + 1);
  }
}

TEST_F(RowCacheTest, ALoadOverlappingAWriteIsNotKept) {
  RowCache cache("visitors", {});
  // The write lands while the old row is being read.
  auto stale = [this] {
    ++loads;
    Write("UPDATE `visitors` SET `nickname` = 'b' WHERE `id` = '1'");
    return utils::Row{{"id", "1"}, {"nickname", "a"}};
  };
  EXPECT_EQ(cache.Get(1, stale)["nickname"], "a");
  name = "b";
  EXPECT_EQ(cache.Get(1, Loader(1))["nickname"], "b");
  EXPECT_EQ(loads, 2);

  auto stale_all = [this] {
    ++loads;
    Write("UPDATE `visitors` SET `nickname` = 'c'");
    return utils::Row{{"id", "1"}, {"nickname", "b"}};
  };
  cache.Forget();
  cache.Get(1, stale_all);
  name = "c";
  EXPECT_EQ(cache.Get(1, Loader(1))["nickname"], "c");
}

TEST_F(RowCacheTest, EmptyRowsAndTurnedOff) {
  RowCache cache("visitors", {});
  auto none = [this] {
    ++loads;
    return utils::Row{};
  };
  cache.Get(1, none);
  cache.Get(1, none);
  EXPECT_EQ(loads, 2);  // a missing row is asked for again: it may be created

  utils::ScopedSettings off([](utils::Settings& s) { s.row_cache_seconds = 0; });
  cache.Get(3, Loader(3));
  cache.Get(3, Loader(3));
  EXPECT_EQ(loads, 4);
}

TEST_F(RowCacheTest, ConcurrentReadersAndWriters) {
  RowCache cache("visitors", {});
  std::atomic<int> version{0};
  auto load = [&] { return utils::Row{{"v", std::to_string(version.load())}}; };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) cache.Get(i % 8, load);
    });
  std::thread writer([&] {
    for (int i = 1; i <= 200; ++i) {
      version = i;
      Write(i % 2 ? "UPDATE `visitors` SET `v` = 1 WHERE `id` = '3'"
                  : "UPDATE `visitors` SET `v` = 1");
    }
  });
  for (auto& t : threads) t.join();
  writer.join();
  // After the last write every row read reflects it.
  for (int key = 0; key < 8; ++key) {
    EXPECT_EQ(cache.Get(key, load)["v"], "200") << key;
  }
}

}  // namespace
