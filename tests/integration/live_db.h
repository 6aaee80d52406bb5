#pragma once
// Scratch databases for the tests that need a real MariaDB: they run only when
// VELINOR_TEST_DB_SOCKET names the socket of a throw-away server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "models/db/db.h"
#include "utils/settings.h"

namespace live_db {

inline void Must(std::string_view sql) {
  auto [res, err] = models::DB().Exec(sql);
  ASSERT_FALSE(err) << sql << ": " << *err;
}

// The CREATE TABLE statement of one table, as the schema file has it.
inline std::string SchemaOf(const std::string& table) {
  const auto path = std::filesystem::path(__FILE__).parent_path() / "../../db/schema.sql";
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  size_t from = text.find("CREATE TABLE IF NOT EXISTS `" + table + "`");
  if (from == std::string::npos) return "";
  // The statement ends after its table options; a comment among the columns
  // may end in ";" too.
  size_t options = text.find(") ENGINE=", from);
  if (options == std::string::npos) return "";
  return text.substr(from, text.find(";\n", options) - from);
}

// Connects as root, drops and creates the database `name` and makes it the
// configured one. ctest may run tests in parallel processes that share the
// scratch database: one process at a time owns it, for as long as `lock`'s
// connection stays open. Does nothing without VELINOR_TEST_DB_SOCKET.
inline void OpenScratch(const std::string& name, models::Handle& lock) {
  const char* socket = std::getenv("VELINOR_TEST_DB_SOCKET");
  if (!socket) return;
  utils::EditSettings([&](utils::Settings& s) {
    s.db_socket = socket;
    s.db_user = "root";
    s.db_password = "";
    s.db_name = "";
  });
  models::Register();
  lock = models::Acquire();
  ASSERT_TRUE(lock);
  ASSERT_EQ(models::DB()
                .Orm(lock)
                .Query("SELECT GET_LOCK('" + name + "', 600) AS got")
                .value.at(0)["got"],
            "1");
  Must("DROP DATABASE IF EXISTS " + name);
  Must("CREATE DATABASE " + name + " CHARACTER SET utf8mb4");
  utils::EditSettings([&](utils::Settings& s) { s.db_name = name; });
}

// Runs fn(0) ... fn(n - 1) on n threads at once and waits for them all.
inline void InThreads(int n, const std::function<void(int)>& fn) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back(fn, i);
  for (auto& t : threads) t.join();
}

}  // namespace live_db
