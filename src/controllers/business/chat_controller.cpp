#include "controllers/business/chat_controller.h"

#include "models/business/chat.h"

namespace controllers::business {

namespace resource = models::resource;
using models::business::kChats;

const Resource ChatController::kResource{
    .table = kChats,
    .add = {{"web_title", "名称不能为空"}},
    .edit = {{"web_title", "名称不能为空"}},
    .duplicate_message = "名称已存在",
    // The visitor's window reads its configuration; the offline mailbox is
    // the tenant's own business.
    .agent_only = {"unline_email"},
};

utils::Row ChatController::DetailRow(const std::string& business_id) {
  const int64_t id = GetInt("id", 0);
  if (id == 0) return resource::First(kChats, business_id);
  return resource::Detail(kChats, business_id, std::to_string(id));
}

}  // namespace controllers::business
