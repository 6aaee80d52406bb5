#pragma once
// Daily counters written as chats happen and read by the statistics reports.
//
// Every counter is raised inside one INSERT ... ON DUPLICATE KEY UPDATE on the
// table's unique key (statistics_chat: tenant + day; statistics_city: tenant +
// day + hour key + province + city), so tasks running at once lose no
// increment and never create a second row for one key.
//
// These are plain functions that block on the database. The request's answer
// follows StatisticsChat and StatisticsCity (both raised inside the
// transaction that stores the message) and StatisticsVisiter (side work
// registered on the request's wait group). Nobody reads the returned error;
// it exists for tests and for a caller that wants to log it.
#include <compare>
#include <cstdint>
#include <map>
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

// The visitor's province and city (its ip_addr) as statistics_city keys
// them; empty for a place nobody could find.
std::pair<std::string, std::string> VisiterPlace(const utils::Row& visiter);

// A stored visitor-to-agent message, as the city counts see it.
struct CityMessage {
  int64_t id = 0;
  std::string visiter_id, business_id, create_time;  // create_time "Y-m-d H:i:s"
  std::string province, city;                        // VisiterPlace of the visitor
};
// One row of statistics_city: a tenant's province and city slot of one hour
// of one day (dates, times "HH").
struct CitySlot {
  std::string business_id, dates, times, province, city;
  auto operator<=>(const CitySlot&) const = default;
};
struct CityCount {
  int64_t chats = 0, visits = 0;
  bool operator==(const CityCount&) const = default;
};
// Who wrote to which tenant: the key of a visitor's previous message.
using VisiterTenant = std::pair<std::string, std::string>;  // visiter id, business id

// What stored messages (in the order they were stored) add to their slots:
// each one more chat, and one more visit unless the same visitor's previous
// message to the tenant fell in the same slot. `previous` holds the time of
// each visitor's last message to the tenant before these (absent: none).
// Slots in ascending order, so that rows are locked in one order.
std::map<CitySlot, CityCount> FoldCities(const std::vector<CityMessage>& messages,
                                         const std::map<VisiterTenant, std::string>& previous);

// Counts the messages in their slots: one look back at the visitors' previous
// messages and one upsert, whatever the number of messages. A visitor without
// a province or city counts under an empty one (an unknown place). With `tx`
// the counts stand or fall with that transaction, which may already hold the
// messages: the look back only sees ids below each visitor's first one here.
[[nodiscard]] utils::Error StatisticsCity(const std::vector<CityMessage>& messages,
                                          const Handle& tx = nullptr);

}  // namespace models::chatMessage
