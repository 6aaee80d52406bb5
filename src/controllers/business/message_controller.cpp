#include "controllers/business/message_controller.h"

#include <boost/json.hpp>

#include "models/chatMessage/chat_message.h"
#include "utils/func.h"
#include "utils/json.h"

namespace controllers::business {

const Resource MessageController::kResource{
    .table = models::chatMessage::kMessages,
    .actions = kDel | kLists | kDetail,
    .private_reads = true,
};

void MessageController::Lists() {
  // 1. The page and the filters; the tenant is the agent's own.
  const utils::PageWindow paging = utils::Paging(GetInt("page", 1), GetInt("limit", 10));
  const utils::Row form = utils::Inputs(ctx_.form);
  // 2-4. The tenant's messages still shown, newest first.
  auto [rows, count] = models::chatMessage::Records(caller_.business_id, form, paging);
  Outjson(200, "获取成功", boost::json::object{{"list", utils::ToJson(rows)}, {"count", count}});
}

utils::Row MessageController::DetailRow(const std::string& business_id) {
  const int64_t id = GetInt("id");
  return id < 1 ? utils::Row{} : models::chatMessage::Record(business_id, id);
}

}  // namespace controllers::business
