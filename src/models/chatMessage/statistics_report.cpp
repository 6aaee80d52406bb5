/*
 * Builds the tenant's report reads over the daily counter tables statistics_chat and
 * statistics_city. The chat reads filter by tenant and an optional day range through WhereDays.
 * The per-city report chains four steps: CityGroupColumns checks the grouping text, CityReport
 * filters and groups an inner select, CityOrder puts unknown places last, and the outer query
 * computes the rating share and a page. ProvinceShares works only on counts it is given and turns
 * them into percentage rows, with empty provinces folded into one kUnknownPlace row.
 */
#include "models/chatMessage/statistics_report.h"

#include <cstdio>
#include <set>
#include <string_view>

#include "models/db/db.h"
#include "utils/common.h"

namespace models::chatMessage {

namespace {

// The days from start to end, both included; only one of them: that day.
void WhereDays(DB& db, const std::string& start_date, const std::string& end_date) {
  const bool start = !utils::Empty(start_date);
  const bool end = !utils::Empty(end_date);
  // With neither date given, no date condition is added, so every day of the tenant matches.
  if (start && end)
    db.Where(Cond::Between("dates", start_date, end_date));
  else if (start)
    db.Where("dates", start_date);
  else if (end)
    db.Where("dates", end_date);
}

}  // namespace

utils::Rows ChatDays(const std::string& business_id, const std::string& start_date,
                     const std::string& end_date) {
  DB db;
  db.M("statistics_chat").Where("business_id", business_id);
  WhereDays(db, start_date, end_date);
  return db.Select().value_or_empty();
}

ChatTotals ChatTotal(const std::string& business_id) {
  // The aggregate select gives back a single row of two sums, which GetInt reads.
  utils::Row row =
      DB().M("statistics_chat")
          .Field("sum(visiter_sums) as visiter_sums,sum(business_sums) as business_sums")
          .Where("business_id", business_id)
          .Find()
          .value_or_empty();
  return {utils::GetInt(utils::Field(row, "visiter_sums")),
          utils::GetInt(utils::Field(row, "business_sums"))};
}

utils::Row ChatDay(const std::string& business_id, const std::string& day) {
  return DB()
      .M("statistics_chat")
      .Where("business_id", business_id)
      .Where("dates", day)
      .Find()
      .value_or_empty();
}

namespace {

// The share is printed with one decimal, for example 1 of 3 gives "33.3 %". A total of 0 gives
// "0.0 %" instead of dividing by zero.
std::string Percent(int64_t part, int64_t total) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %%", total == 0 ? 0.0 : part * 100.0 / total);
  return buf;
}

// An empty place is kept as "" (or, in older rows, "0").
bool Unplaced(const std::string& place) {
  return utils::Empty(place);
}

}  // namespace

utils::Rows ProvinceShares(const utils::Rows& counts) {
  // The total includes the unplaced counts, so known and unknown shares together make up all
  // visitors. For example, A 2 and "" 1 give A "66.7 %" and kUnknownPlace "33.3 %".
  int64_t total = 0;
  int64_t unknown = 0;
  utils::Rows out;
  for (const auto& row : counts) {
    const int64_t sums = utils::GetInt(utils::Field(row, "sums"));
    total += sums;
    if (Unplaced(utils::Field(row, "province")))
      unknown += sums;
    else
      out.push_back({{"province", utils::Field(row, "province")}, {"sums", std::to_string(sums)}});
  }
  // The unknown row is added only when it counts someone, and always after every known province.
  if (unknown > 0) out.push_back({{"province", kUnknownPlace}, {"sums", std::to_string(unknown)}});
  for (auto& row : out) row["rate"] = Percent(utils::GetInt(row["sums"]), total);
  return out;
}

std::string CityGroupColumns(const std::string& group) {
  // Only these four names can reach the GROUP BY and ORDER BY text. One unknown name makes the
  // whole list fall back to "city", so "city, dates" gives "city,dates" but "city,x" gives "city".
  static const std::set<std::string> kColumns{"province", "city", "dates", "times"};
  std::string out;
  for (const auto& raw : utils::Split(group, ',')) {
    const std::string name = utils::Trim(raw);
    if (!kColumns.count(name)) return "city";
    out += (out.empty() ? "" : ",") + name;
  }
  return out;
}

utils::Rows CityReport(const std::string& business_id, const CityQuery& q) {
  DB inner;
  inner.M("statistics_city")
      .Field(
          "province as province,city as city,dates as dates,times as times,"
          "sum(visiter_sums) as visiter_sums,sum(comment_score) as comment_score,"
          "sum(comment_times) as comment_times,sum(chat_sums) as chat_sums")
      .Where("business_id", business_id);
  for (const char* key : {"province", "dates", "times", "city"}) {
    std::string value = utils::Field(q.filters, key);
    // kUnknownPlace is translated to the empty value that is actually stored, and only for the two
    // place columns.
    const bool place = std::string_view(key) == "province" || std::string_view(key) == "city";
    if (place && value == kUnknownPlace)
      inner.Where(key, "");
    else if (!utils::Empty(value))
      inner.Where(key, value);
  }
  WhereDays(inner, q.start_date, q.end_date);
  const std::string group = CityGroupColumns(q.group);
  inner.Group(group);
  // When Check is true, the report ends with no rows before any statement runs.
  if (inner.Check()) return {};

  // The rate is the database's: a group without ratings divides by zero and
  // reads as NULL, which a descending sort puts last.
  Sql sql("SELECT *,(comment_score / (comment_times * 5)) as rate FROM (");
  // The grouped sums run as a subquery, so the rate divides summed scores and the sort and LIMIT
  // offset,limit act on whole groups.
  sql.Add(inner.SelectStatement())
      .Add(") AS city_groups ORDER BY " + CityOrder(group, q.order) + " LIMIT " +
           std::to_string(q.page.offset()) + "," + std::to_string(q.page.limit));
  utils::Rows rows = DB().Query(sql).value_or_empty();
  // Empty places are renamed only after the query, so CityOrder's comparisons with '' still see
  // the stored value.
  for (auto& row : rows)
    for (const char* key : {"province", "city"})
      if (auto it = row.find(key); it != row.end() && Unplaced(it->second))
        it->second = kUnknownPlace;
  return rows;
}

std::string CityOrder(const std::string& group_columns, int64_t order) {
  // Unknown places go after the known ones whatever the chosen order: a group
  // is unknown when one of the place columns it is grouped by is empty.
  std::string unknown;
  for (const auto& column : utils::Split(group_columns, ','))
    if (column == "province" || column == "city")
      unknown += (unknown.empty() ? "" : " or ") + column + " = ''";
  // For example, group "province,city" with order 3 gives "(province = '' or city = '') asc,rate
  // desc". Group "dates" with order 5 gives "chat_sums desc".
  const char* by = order == 2 ? "visiter_sums desc" : order == 3 ? "rate desc" : "chat_sums desc";
  return unknown.empty() ? by : "(" + unknown + ") asc," + by;
}

}  // namespace models::chatMessage
