#include "controllers/chat/visiter_controller.h"

#include <boost/json.hpp>

#include "chat/presence.h"
#include "models/chatVisiter/chat_visiter.h"
#include "models/chatVisiter/chat_visiter_group.h"
#include "models/data_list.h"
#include "utils/common.h"
#include "utils/date.h"
#include "utils/func.h"
#include "utils/json.h"

namespace controllers::chat {
namespace {

// The visitor's group, flattened into visitergroups_id and visitergroups_title.
const models::Relation kGroup{.key = "chat_visiter_group_id",
                              .table = "chat_visiter_group",
                              .id = "id",
                              .returnkey = "visitergroups",
                              .field = "id,title",
                              .shape = models::Attach::kPrefixed};

}  // namespace

const Resource VisiterController::kResource{
    .table = models::chatVisiter::kVisiters,
    .actions = kEdit | kDel | kLists | kDetail,
    .deleted_message = "删除成功",
    .private_reads = true,
};

void VisiterController::Lists() {
  // 1. The page, the order asked for, the agent's own tenant.
  const utils::PageWindow paging = utils::Paging(GetInt("page", 1), GetInt("limit", 10));
  const bool by_activity = GetInt("types", 0) != 0;
  const utils::Row form = utils::Inputs(ctx_.form);

  // 2-3. The matching visitors.
  auto [rows, count] = models::chatVisiter::Search(caller_.business_id, form, by_activity, paging);

  // 4. Online means a live page now, whatever the stored flag says.
  for (utils::Row& row : rows) {
    row["online"] = ::chat::VisiterLive(utils::GetInt(utils::Field(row, "id"))) ? "1" : "0";
    row["selected"] = "0";
  }

  // 5-7. Each with its group.
  boost::json::value list = nullptr;
  if (!rows.empty()) list = utils::ToJson(utils::Value(models::GetDataList(rows, kGroup)));
  Outjson(200, "获取成功", boost::json::object{{"list", list}, {"count", count}});
}

void VisiterController::BeforeEdit(const Caller& caller, utils::Row& form) {
  // A visitor is only ever put into one of its own tenant's groups.
  const std::string group = utils::Field(form, "chat_visiter_group_id");
  if (!utils::Empty(group) && !models::chatVisiter::GroupOfTenant(caller.business_id, group))
    Outjson(400, kIllegal);
}

utils::Row VisiterController::DetailRow(const std::string& business_id) {
  const int64_t id = GetInt("id");
  if (id < 1) return {};
  // A deleted visitor is still the tenant's record; only Lists leaves it out.
  utils::Row row = models::chatVisiter::GetInfo(id);
  if (row.empty() || row["business_id"] != business_id) return {};
  row["create_time_format"] = utils::Date("Y年m月d日 H:i", row["create_time"]);
  row["update_time_format"] =
      utils::Date("m月d日 H:i", utils::TimeToDate(utils::GetInt(row["update_time"])));
  if (const std::string name = models::chatVisiter::ChannelName(row["source_id"]); !name.empty())
    row["source_id_name"] = name;
  return row;
}

}  // namespace controllers::chat
