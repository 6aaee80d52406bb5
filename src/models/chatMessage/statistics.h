#pragma once
// Daily counters written as chats happen and read by the statistics reports.
//
// Every counter is raised inside one INSERT ... ON DUPLICATE KEY UPDATE on the
// table's unique key (statistics_chat: tenant + day; statistics_city: tenant +
// day + hour key + province + city), so tasks running at once lose no
// increment and never create a second row for one key.
//
// These are plain functions that block on the database. The request's answer
// follows StatisticsChat (raised by AddMessage inside the message's own
// transaction) and StatisticsVisiter (side work registered on the request's
// wait group); StatisticsCity is side work nobody waits for. Nobody reads the
// returned error; it exists for tests and for a caller that wants to log it.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "models/db/db.h"
#include "utils/value.h"

namespace models::chatMessage {

// One message of the day: kind "visiter" counts a visitor's message (and, when
// the visitor row has a create_time, a new or a returning visitor's message),
// any other kind an agent's. An empty row stands for "no visitor row". With
// `tx` the counter is raised inside that transaction and stands or falls with it.
[[nodiscard]] utils::Error StatisticsChat(int64_t business_id, const std::string& kind,
                                          const utils::Row& visiter = {},
                                          const Handle& tx = nullptr);

// What messages add to one tenant's day.
struct DayCount {
  int64_t visiter_sums = 0, business_sums = 0, new_visiter = 0, old_visiter = 0;
  DayCount& operator+=(const DayCount& o);
  bool operator==(const DayCount&) const = default;
};
// What one message of that kind (and visitor row, see StatisticsChat) adds
// to the day `today` ("Y-m-d").
DayCount ChatCount(const std::string& kind, const utils::Row& visiter, const std::string& today);
// Several tenants' days raised at once, through `tx`: one upsert, whatever
// the number of tenants.
[[nodiscard]] utils::Error StatisticsChatAll(const std::vector<std::pair<int64_t, DayCount>>& days,
                                             const std::string& now, const Handle& tx);

// One visitor created today.
[[nodiscard]] utils::Error StatisticsVisiter(int64_t business_id);

// A stored visitor-to-agent message in the visitor's province and city slot of
// the current hour: one more chat, and one more visit unless the visitor's
// previous message to the tenant fell in the same day and hour key. A visitor
// without a province or city counts under an empty one (an unknown place).
// The visitor's province and city (its ip_addr) as statistics_city keys
// them; empty for a place nobody could find.
std::pair<std::string, std::string> VisiterPlace(const utils::Row& visiter);

[[nodiscard]] utils::Error StatisticsCity(const utils::Row& visiter, const std::string& business_id,
                                          int64_t message_id);

}  // namespace models::chatMessage
