#pragma once
// Reads of the daily counters (statistics_chat, statistics_city) for a
// tenant's reports. Every read is one statement on the table's unique key,
// whose first column is the tenant.
#include <cstdint>
#include <string>

#include "utils/paging.h"
#include "utils/value.h"

namespace models::chatMessage {

// The tenant's statistics_chat rows of the days from start to end (both
// "Y-m-d", both included); only one of them given: that day; neither: every day.
utils::Rows ChatDays(const std::string& business_id, const std::string& start_date,
                     const std::string& end_date);

// Sums of visiter_sums and business_sums over all the tenant's days (0 and 0
// without rows).
struct ChatTotals {
  int64_t visiter_sums = 0;
  int64_t business_sums = 0;
};
ChatTotals ChatTotal(const std::string& business_id);

// The tenant's statistics_chat row of that day; empty when there is none.
utils::Row ChatDay(const std::string& business_id, const std::string& day);

// What the reports call a place nobody could find: visitors and counters keep
// it as an empty province and city.
inline constexpr const char* kUnknownPlace = "未知";

// The province report from the visitors counted by province ("sums",
// "province"): each row's share of all of them as "rate" ("33.3 %"), those
// without a province as one row named kUnknownPlace, after all the others
// (which keep their order).
utils::Rows ProvinceShares(const utils::Rows& counts);

// One page of the per-city table of a tenant.
struct CityQuery {
  // Equality on each of province, dates, times, city that is not empty;
  // kUnknownPlace as a province or city asks for the empty one.
  utils::Row filters;
  // The days from start to end ("Y-m-d", both included) as ChatDays takes
  // them; neither given: every day.
  std::string start_date;
  std::string end_date;
  // Comma-separated grouping columns from province, city, dates, times;
  // anything else groups by city.
  std::string group = "city";
  // 1 chat_sums, 2 visiter_sums, 3 rate (groups without ratings last), else 1.
  int64_t order = 1;
  utils::PageWindow page{1, 10};
};
// Rows of province, city, dates, times, the summed counters and rate (the
// share of the best possible score; empty for groups without ratings). An
// empty province or city reads kUnknownPlace, and when the rows are grouped by
// place those groups come after all the others.
utils::Rows CityReport(const std::string& business_id, const CityQuery& q);

// The ORDER BY of the per-city table for checked grouping columns (see
// CityGroupColumns) and an `order` of CityQuery.
std::string CityOrder(const std::string& group_columns, int64_t order);

// The grouping columns CityQuery::group stands for, checked: the list itself
// when every name is one of province, city, dates, times, else "city".
std::string CityGroupColumns(const std::string& group);

}  // namespace models::chatMessage
