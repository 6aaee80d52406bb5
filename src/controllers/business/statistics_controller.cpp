/*
 * Serves the tenant's report pages from the daily message counters, the visitor table and the live
 * chat hub. Each action takes the tenant through Tenant, asks a report or model function for rows,
 * and answers 200 with kGot and a JSON object. The report functions do the grouping and filtering.
 * The controller only sums, wraps or adds live state.
 */
#include "controllers/business/statistics_controller.h"

#include <boost/json.hpp>

#include "chat/presence.h"
#include "models/businessUser/business_user.h"
#include "models/chatMessage/statistics_report.h"
#include "models/chatVisiter/chat_visiter.h"
#include "utils/common.h"
#include "utils/date.h"
#include "utils/json.h"

namespace controllers::business {
namespace {

namespace report = models::chatMessage;

constexpr const char* kGot = "获取成功";

}  // namespace

// Only reads the caller already resolved for this request; the method makes no check of its own.
std::string StatisticsController::Tenant() {
  return caller_.business_id;
}

void StatisticsController::Province() {
  const std::string tenant = Tenant();
  Outjson(200, kGot,
          utils::ToJson(report::ProvinceShares(models::chatVisiter::CountByProvince(tenant))));
}

void StatisticsController::Chatsums() {
  const std::string tenant = Tenant();
  // The dates go through as sent, so an empty or odd range is for ChatDays to handle.
  utils::Rows rows = report::ChatDays(tenant, GetString("start_date"), GetString("end_date"));
  // Each counter is summed over every returned day: rows with visiter_sums "3" and "5" give 8.
  int64_t visiter_sums = 0, old_visiter = 0, new_visiter = 0, business_sums = 0;
  for (const auto& row : rows) {
    visiter_sums += utils::GetInt(utils::Field(row, "visiter_sums"));
    old_visiter += utils::GetInt(utils::Field(row, "old_visiter"));
    new_visiter += utils::GetInt(utils::Field(row, "new_visiter"));
    business_sums += utils::GetInt(utils::Field(row, "business_sums"));
  }
  Outjson(200, kGot,
          boost::json::object{{"list", utils::ToJson(rows)},
                              {"visiter_sums", visiter_sums},
                              {"old_visiter", old_visiter},
                              {"new_visiter", new_visiter},
                              {"business_sums", business_sums}});
}

void StatisticsController::Onlinevisiter() {
  const std::string tenant = Tenant();
  utils::Rows rows;
  int64_t total = 0;
  // One row per account of the tenant. visiter_sums counts the visitors connected to it now, and
  // online comes only from the hub, not from the stored online flag.
  for (const auto& id : models::businessUser::AccountIds(tenant)) {
    const int64_t chatting = chat::VisitorsWith(utils::GetInt(id));
    // Agents with 2 and 3 chatting visitors give a total of 5.
    total += chatting;
    rows.push_back({{"id", id},
                    {"visiter_sums", std::to_string(chatting)},
                    {"online", chat::AgentLive(utils::GetInt(id)) ? "1" : "0"}});
  }
  Outjson(200, kGot, boost::json::object{{"list", utils::ToJson(rows)}, {"visiter_sums", total}});
}

void StatisticsController::Citychat() {
  const std::string tenant = Tenant();
  report::CityQuery q;
  // All four filters are set even when empty; CityReport decides what an empty one means.
  for (const char* key : {"province", "dates", "times", "city"}) q.filters[key] = GetString(key);
  // The statistics page's date range, as Chatsums takes it.
  q.start_date = GetString("start_date");
  q.end_date = GetString("end_date");
  q.group = GetString("group");  // absent or unknown: by city
  q.order = GetInt("order", 1);
  // Without page and limit, the first page of 10 rows.
  q.page = utils::Paging(GetInt("page", 1), GetInt("limit", 10));
  Outjson(200, kGot, boost::json::object{{"list", utils::ToJson(report::CityReport(tenant, q))}});
}

void StatisticsController::Indexcount() {
  const std::string tenant = Tenant();
  // All-time totals, beside today's counters below.
  const auto totals = report::ChatTotal(tenant);
  const utils::Row today = report::ChatDay(tenant, utils::Date("Y-m-d"));
  Outjson(
      200, kGot,
      boost::json::object{{"visiter_sum", models::chatVisiter::CountOf(tenant)},
                          {"visiter_chat_sums", totals.visiter_sums},
                          {"business_chat_sums", totals.business_sums},
                          {"towday_chat", today.empty() ? boost::json::value(boost::json::object{})
                                                        : utils::ToJson(today)}});
}

}  // namespace controllers::business
