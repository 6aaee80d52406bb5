#include "models/chatMessage/statistics.h"

#include <optional>
#include <vector>

#include "models/db/db.h"
#include "utils/common.h"
#include "utils/date.h"
#include "utils/ip/ip.h"

namespace models::chatMessage {
namespace {

using Counters = std::vector<std::pair<std::string, int64_t>>;

std::string Name(std::string_view n) {
  return "`" + std::string(n) + "`";
}

// One upsert on the table's unique key: INSERT of key + create_time + on_insert,
// ON DUPLICATE KEY UPDATE col = col + n for each on_update (n 0 left out),
// then more_updates as written.
std::string IncrementSql(std::string_view table, const utils::Row& key,
                         const std::string& create_time, const Counters& on_insert,
                         const Counters& on_update, const std::string& more_updates) {
  std::string cols = Name("create_time");
  std::string vals = utils::SqlQuote(create_time);
  for (const auto& [k, v] : key) {
    cols += "," + Name(k);
    vals += "," + utils::SqlQuote(v);
  }
  for (const auto& [k, n] : on_insert) {
    cols += "," + Name(k);
    vals += "," + utils::SqlQuote(std::to_string(n));
  }
  std::string updates;
  for (const auto& [k, n] : on_update) {
    if (n == 0) continue;
    if (!updates.empty()) updates += ",";
    updates += Name(k) + " = " + Name(k) + " + " + std::to_string(n);
  }
  if (!more_updates.empty()) updates += (updates.empty() ? "" : ",") + more_updates;
  return "INSERT INTO " + Name(table) + " (" + cols + ") VALUES (" + vals +
         ") ON DUPLICATE KEY UPDATE " + updates;
}

utils::Error Increment(std::string_view table, const utils::Row& key,
                       const std::string& create_time, const Counters& on_insert,
                       const Counters& on_update, const std::string& more_updates = "") {
  return DB()
      .Exec(IncrementSql(table, key, create_time, on_insert, on_update, more_updates))
      .second;
}

// Was the visitor created on `today`? Nothing when the row carries no creation time.
std::optional<bool> CreatedOn(const utils::Row& visiter, const std::string& today) {
  auto it = visiter.find("create_time");
  if (it == visiter.end() || it->second.empty()) return std::nullopt;
  return it->second.substr(0, 10) == today;
}

}  // namespace

utils::Error StatisticsChat(int64_t business_id, const std::string& kind,
                            const utils::Row& visiter) {
  const std::string now = utils::Now();
  const std::string today = utils::Date("Y-m-d", now);
  Counters add{{kind == "visiter" ? "visiter_sums" : "business_sums", 1}};
  if (auto is_new = CreatedOn(visiter, today)) {
    add.emplace_back(*is_new ? "new_visiter" : "old_visiter", 1);
  }
  return Increment("statistics_chat",
                   {{"business_id", std::to_string(business_id)}, {"dates", today}}, now, add, add);
}

utils::Error StatisticsVisiter(int64_t business_id) {
  const std::string now = utils::Now();
  const Counters add{{"vister", 1}};
  return Increment(
      "statistics_chat",
      {{"business_id", std::to_string(business_id)}, {"dates", utils::Date("Y-m-d", now)}}, now,
      add, add);
}

utils::Error StatisticsCity(const utils::Row& visiter, const std::string& business_id,
                            int64_t message_id) {
  auto field = [&](const char* name) {
    auto it = visiter.find(name);
    return it == visiter.end() ? std::string() : it->second;
  };
  const std::string province = field("province");
  const std::string city = field("ip_addr");
  if (utils::Empty(province) || utils::Empty(city)) return "城市不存在";

  const std::string now = utils::Now();
  const std::string today = utils::Date("Y-m-d", now);
  const std::string hour = utils::ip::GetHour(now);

  // A visit is a visitor's first message in a slot: the previous message to
  // this tenant decides whether this one opens a new slot. The look back rides
  // in the upsert itself, so a message costs one statement here, not two.
  const std::string previous_in_slot =
      "IFNULL((SELECT LEFT(`create_time`, 13) <> " + utils::SqlQuote(today + " " + hour) +
      " FROM `chat_message` WHERE `send_id` = " + utils::SqlQuote(field("id")) +
      " AND `receive_type` = '1' AND `business_id` = " + utils::SqlQuote(business_id) +
      " AND `id` < " + utils::SqlQuote(std::to_string(message_id)) +
      " ORDER BY `id` DESC LIMIT 1), 1)";
  return Increment("statistics_city",
                   {{"business_id", business_id},
                    {"dates", today},
                    {"times", hour},
                    {"province", province},
                    {"city", city}},
                   now, {{"visiter_sums", 1}, {"chat_sums", 1}}, {{"chat_sums", 1}},
                   "`visiter_sums` = `visiter_sums` + " + previous_in_slot);
}

}  // namespace models::chatMessage
