#include "models/chatMessage/statistics_report.h"

#include <set>

#include "models/db/db.h"
#include "utils/common.h"

namespace models::chatMessage {

utils::Rows ChatDays(const std::string& business_id, const std::string& start_date,
                     const std::string& end_date) {
  DB db;
  db.M("statistics_chat").Where("business_id", business_id);
  const bool start = !utils::Empty(start_date);
  const bool end = !utils::Empty(end_date);
  if (start && end)
    db.Where(Cond::Between("dates", start_date, end_date));
  else if (start)
    db.Where("dates", start_date);
  else if (end)
    db.Where("dates", end_date);
  return db.Select().value_or_empty();
}

ChatTotals ChatTotal(const std::string& business_id) {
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

std::string CityGroupColumns(const std::string& group) {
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
    const std::string value = utils::Field(q.filters, key);
    if (!utils::Empty(value)) inner.Where(key, value);
  }
  inner.Group(CityGroupColumns(q.group));
  if (inner.Check()) return {};

  const char* order = q.order == 2   ? "visiter_sums desc"
                      : q.order == 3 ? "rate desc"
                                     : "chat_sums desc";
  // The rate is the database's: a group without ratings divides by zero and
  // reads as NULL, which a descending sort puts last.
  Sql sql("SELECT *,(comment_score / (comment_times * 5)) as rate FROM (");
  sql.Add(inner.SelectStatement())
      .Add(") AS city_groups ORDER BY " + std::string(order) + " LIMIT " +
           std::to_string(q.page.offset()) + "," + std::to_string(q.page.limit));
  return DB().Query(sql).value_or_empty();
}

}  // namespace models::chatMessage
