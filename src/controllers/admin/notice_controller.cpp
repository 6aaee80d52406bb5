/*
 * Answers a tenant's reads of platform notices. Both actions take business_id from the form, which
 * ends the action with 400 when it is empty, and answer 200 through Outjson.
 */
#include "controllers/admin/notice_controller.h"

#include <boost/json.hpp>

#include "models/admin/platform.h"
#include "utils/json.h"
#include "utils/paging.h"

namespace controllers::admin {

void NoticeController::Lists() {
  const utils::PageWindow page = utils::Paging(GetInt("page", 1), GetInt("limit", 10));
  const std::string business_id = GetBusinessId();
  auto [rows, count] =
      models::admin::ListNotices(business_id, GetString("title"), GetString("is_alert"), page);
  Outjson(200, "获取成功", boost::json::object{{"list", utils::ToJson(rows)}, {"count", count}});
}

void NoticeController::Detail() {
  const utils::Row row = models::admin::GetNotice(GetBusinessId(), GetString("id"));
  // A missing notice answers an empty JSON object rather than converting the empty row.
  Outjson(200, "获取成功",
          row.empty() ? boost::json::value(boost::json::object{}) : utils::ToJson(row));
}

}  // namespace controllers::admin
