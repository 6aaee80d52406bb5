#include "models/chatMessage/statistics.h"

#include <map>
#include <optional>
#include <vector>

#include "clients/ip/ip.h"
#include "models/db/db.h"
#include "utils/common.h"
#include "utils/date.h"

namespace models::chatMessage {
namespace {

// Was the visitor created on `today`? Nothing when the row carries no creation time.
std::optional<bool> CreatedOn(const utils::Row& visiter, const std::string& today) {
  auto it = visiter.find("create_time");
  if (it == visiter.end() || it->second.empty()) return std::nullopt;
  return it->second.substr(0, 10) == today;
}

}  // namespace

std::pair<std::string, std::string> VisiterPlace(const utils::Row& visiter) {
  // "0" is how an empty value may have been kept.
  auto place = [&](const char* column) {
    const std::string value = utils::Field(visiter, column);
    return utils::Empty(value) ? std::string() : value;
  };
  return {place("province"), place("ip_addr")};
}

utils::Error StatisticsChat(int64_t business_id, const std::string& kind, const utils::Row& visiter,
                            const Handle& tx) {
  const std::string now = utils::Now();
  return StatisticsChatAll({{business_id, ChatCount(kind, visiter, utils::Date("Y-m-d", now))}},
                           now, tx);
}

DayCount& DayCount::operator+=(const DayCount& o) {
  visiter_sums += o.visiter_sums;
  business_sums += o.business_sums;
  new_visiter += o.new_visiter;
  old_visiter += o.old_visiter;
  return *this;
}

DayCount ChatCount(const std::string& kind, const utils::Row& visiter, const std::string& today) {
  DayCount c;
  (kind == "visiter" ? c.visiter_sums : c.business_sums) = 1;
  if (auto is_new = CreatedOn(visiter, today)) (*is_new ? c.new_visiter : c.old_visiter) = 1;
  return c;
}

utils::Error StatisticsChatAll(const std::vector<std::pair<int64_t, DayCount>>& days,
                               const std::string& now, const Handle& tx) {
  if (days.empty()) return std::nullopt;
  const std::string today = utils::Date("Y-m-d", now);
  utils::Rows rows;
  for (const auto& [tenant, c] : days)
    rows.push_back({{"business_id", std::to_string(tenant)},
                    {"dates", today},
                    {"create_time", now},
                    {"visiter_sums", std::to_string(c.visiter_sums)},
                    {"business_sums", std::to_string(c.business_sums)},
                    {"new_visiter", std::to_string(c.new_visiter)},
                    {"old_visiter", std::to_string(c.old_visiter)}});
  std::vector<Set> add;
  for (const char* column : {"visiter_sums", "business_sums", "new_visiter", "old_visiter"})
    add.push_back(Set::AddInserted(column));
  return DB().Orm(tx).M("statistics_chat").UpsertAll(rows, add).error;
}

utils::Error StatisticsVisiter(int64_t business_id) {
  const std::string now = utils::Now();
  return DB()
      .M("statistics_chat")
      .Upsert({{"business_id", std::to_string(business_id)},
               {"dates", utils::Date("Y-m-d", now)},
               {"create_time", now},
               {"vister", "1"}},
              {Set::Add("vister", 1)})
      .error;
}

std::map<CitySlot, CityCount> FoldCities(const std::vector<CityMessage>& messages,
                                         const std::map<VisiterTenant, std::string>& previous) {
  auto slot_of = [](const std::string& time, const CityMessage& m) {
    return CitySlot{m.business_id, utils::Date("Y-m-d", time), clients::ip::GetHour(time),
                    m.province, m.city};
  };
  std::map<VisiterTenant, std::string> last = previous;
  std::map<CitySlot, CityCount> out;
  for (const auto& m : messages) {
    const CitySlot slot = slot_of(m.create_time, m);
    CityCount& count = out[slot];
    ++count.chats;
    auto [it, first] = last.try_emplace({m.visiter_id, m.business_id}, m.create_time);
    if (first) {
      ++count.visits;
      continue;
    }
    // The slot is the day and the hour: a previous message outside it opens a new visit.
    const CitySlot before = slot_of(it->second, m);
    if (before.dates != slot.dates || before.times != slot.times) ++count.visits;
    it->second = m.create_time;
  }
  return out;
}

utils::Error StatisticsCity(const std::vector<CityMessage>& messages, const Handle& tx) {
  if (messages.empty()) return std::nullopt;
  // Each visitor's first message here decides what came before: one look
  // back per visitor and tenant, all in one statement.
  std::map<VisiterTenant, int64_t> first;
  for (const auto& m : messages) first.try_emplace({m.visiter_id, m.business_id}, m.id);
  Sql look("SELECT `send_id`,`business_id`,`create_time` FROM (");
  bool more = false;
  for (const auto& [who, id] : first) {
    DB one;
    // idx_send is (send_id, receive_type) and so ordered by id within them:
    // the newest row is the first one read. The unique key on the client's
    // message id shares that prefix but not the order; read through it, the
    // look back would sort all of the visitor's messages, and the optimizer
    // picks it whenever the table's statistics lag behind its growth.
    one.M("chat_message")
        .Index("idx_send")
        .Field("send_id,business_id,create_time")
        .Where(Cond::All({Cond::Eq("send_id", who.first), Cond::Eq("receive_type", "1"),
                          Cond::Eq("business_id", who.second),
                          Cond::Compare("id", Op::kLt, std::to_string(id))}))
        .Order("id", Dir::kDesc)
        .Limit(int64_t{1});
    look.Add(more ? " UNION ALL (" : "(").Add(one.SelectStatement()).Add(")");
    more = true;
  }
  look.Add(") AS `previous`");
  auto [found, err] = DB().Orm(tx).Query(look);
  if (err) return err;
  std::map<VisiterTenant, std::string> previous;
  for (auto& row : found)
    previous[{row["send_id"], row["business_id"]}] = std::move(row["create_time"]);

  const std::string now = utils::Now();
  utils::Rows rows;
  for (const auto& [slot, count] : FoldCities(messages, previous))
    rows.push_back({{"business_id", slot.business_id},
                    {"dates", slot.dates},
                    {"times", slot.times},
                    {"province", slot.province},
                    {"city", slot.city},
                    {"create_time", now},
                    {"chat_sums", std::to_string(count.chats)},
                    {"visiter_sums", std::to_string(count.visits)}});
  return DB()
      .Orm(tx)
      .M("statistics_city")
      .UpsertAll(rows, {Set::AddInserted("chat_sums"), Set::AddInserted("visiter_sums")})
      .error;
}

}  // namespace models::chatMessage
