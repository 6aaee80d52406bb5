// What a statement may change, and the row caches that forget it.
#include "models/db/row_cache.h"

#include <gtest/gtest.h>

#include <thread>

#include "models/db/write_scan.h"
#include "utils/config.h"

using models::RawWrite;
using models::RowCache;

namespace {

// What a write of the builder (or a raw statement) tells the caches.
models::Write OneRow(const char* table, std::vector<std::string> columns, int64_t id) {
  return {table, std::move(columns), false, id};
}
models::Write AllRows(const char* table, std::vector<std::string> columns) {
  return {table, std::move(columns), false, std::nullopt};
}

TEST(RawWrite, OnlyPlainReadsPass) {
  for (const char* sql :
       {"SELECT * FROM `business_user` WHERE `id` = '1' LIMIT 1", "  select 1 for update",
        "SHOW COLUMNS FROM `x`", "SET NAMES utf8mb4", "START TRANSACTION", "COMMIT", "", "   "})
    EXPECT_FALSE(RawWrite(sql)) << sql;
  // Anything else may change any row of any table.
  for (const char* sql :
       {"INSERT INTO `chat_message` (`a`) VALUES ('x')", "UPDATE t SET a = 1 WHERE id = 5",
        "DELETE FROM t", "TRUNCATE TABLE t", "ALTER TABLE `t` ADD COLUMN x INT",
        "/* note */ SELECT 1", "(SELECT 1)", "CALL something()"}) {
    auto w = RawWrite(sql);
    ASSERT_TRUE(w) << sql;
    EXPECT_EQ(w->table, "*") << sql;
    EXPECT_TRUE(w->columns.empty()) << sql;
    EXPECT_FALSE(w->adds_only) << sql;
    EXPECT_FALSE(w->id) << sql;
  }
}

class RowCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { utils::config::Set("row_cache_seconds", "30"); }
  void TearDown() override { utils::config::Set("row_cache_seconds", "30"); }

  // A loader that counts its reads and hands back the current "database" value.
  std::function<utils::Row()> Loader(int64_t id) {
    return [this, id] {
      ++loads;
      return utils::Row{{"id", std::to_string(id)}, {"nickname", name}};
    };
  }

  void Write(const models::Write& write) { models::NoteWrite(write); }

  int loads = 0;
  std::string name = "a";
};

TEST_F(RowCacheTest, ForgetsWhatAWriteMayHaveChanged) {
  RowCache cache("visitors", {"id", "nickname"});
  EXPECT_EQ(cache.Get(1, Loader(1))["nickname"], "a");
  EXPECT_EQ(cache.Get(1, Loader(1))["nickname"], "a");
  EXPECT_EQ(loads, 1);

  // Other tables, other columns and new rows leave it.
  Write(OneRow("other", {"nickname"}, 1));
  Write(OneRow("visitors", {"unread", "message"}, 1));
  Write({"visitors", {}, true, std::nullopt});  // an insert
  cache.Get(1, Loader(1));
  EXPECT_EQ(loads, 1);

  // A write naming row 2 forgets row 2 only.
  cache.Get(2, Loader(2));
  name = "b";
  Write(OneRow("visitors", {"nickname"}, 2));
  EXPECT_EQ(cache.Get(2, Loader(2))["nickname"], "b");
  EXPECT_EQ(cache.Get(1, Loader(1))["nickname"], "a");
  EXPECT_EQ(loads, 3);

  // Writes it cannot pin down forget everything.
  for (const models::Write& write : {AllRows("visitors", {"nickname"}), AllRows("visitors", {}),
                                     models::Write::Anything(), *RawWrite("TRUNCATE visitors")}) {
    SCOPED_TRACE(write.table);
    const int before = loads;
    Write(write);
    EXPECT_EQ(cache.Get(1, Loader(1))["nickname"], "b");
    EXPECT_EQ(loads, before + 1);
  }
}

TEST_F(RowCacheTest, ALoadOverlappingAWriteIsNotKept) {
  RowCache cache("visitors", {});
  // The write lands while the old row is being read.
  auto stale = [this] {
    ++loads;
    Write(OneRow("visitors", {"nickname"}, 1));
    return utils::Row{{"id", "1"}, {"nickname", "a"}};
  };
  EXPECT_EQ(cache.Get(1, stale)["nickname"], "a");
  name = "b";
  EXPECT_EQ(cache.Get(1, Loader(1))["nickname"], "b");
  EXPECT_EQ(loads, 2);

  auto stale_all = [this] {
    ++loads;
    Write(AllRows("visitors", {"nickname"}));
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

  utils::config::Set("row_cache_seconds", "0");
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
      Write(i % 2 ? OneRow("visitors", {"v"}, 3) : AllRows("visitors", {"v"}));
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
