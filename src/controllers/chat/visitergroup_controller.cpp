#include "controllers/chat/visitergroup_controller.h"

#include <spdlog/spdlog.h>

#include "models/chatVisiter/chat_visiter_group.h"

namespace controllers::chat {

const Resource VisitergroupController::kResource{
    .table = models::chatVisiter::kVisiterGroups,
    .add = {{"title", "名称不能为空"}},
    .edit = {{"title", "名称不能为空"}},
    .duplicate_message = "标题已存在",
};

void VisitergroupController::AfterDel(const Caller& caller, const std::string& ids) {
  // The groups are gone either way; a visitor left pointing at one shows no group.
  if (auto err = models::chatVisiter::LeaveGroups(caller.business_id, ids))
    SPDLOG_WARN("visitors of deleted groups {} keep them: {}", ids, *err);
}

}  // namespace controllers::chat
