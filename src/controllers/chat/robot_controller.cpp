/*
 * Manages robot entries as a resource: add and edit require a title and content, and refuse a
 * duplicate name. After each add or edit, Written reports the change along with the rows ToTell
 * gathers for that tenant and id. Delete reads its rows in BeforeDel and reports them in AfterDel,
 * so both hooks must run on the same instance. Search answers from the tenant's best stored entry
 * when roboturl is empty, and from the search service otherwise.
 */
#include "controllers/chat/robot_controller.h"

#include "models/chatRobot/answer.h"
#include "models/chatRobot/chat_robot.h"
#include "utils/common.h"
#include "utils/json.h"
#include "utils/settings.h"

namespace controllers::chat {

namespace chatRobot = models::chatRobot;

const Resource RobotController::kResource{
    .table = chatRobot::kRobots,
    .add = {{"title", "名称不能为空"}, {"content", "内容不能为空"}},
    .edit = {{"title", "名称不能为空"}, {"content", "内容不能为空"}},
    .duplicate_message = "名称已存在",
};

void RobotController::AfterAdd(const Caller& caller, int64_t id, const utils::Row&) {
  chatRobot::Written(caller.business_id, "add",
                     chatRobot::ToTell(caller.business_id, std::to_string(id)));
}

void RobotController::AfterEdit(const Caller& caller, const std::string& id, const utils::Row&) {
  chatRobot::Written(caller.business_id, "update", chatRobot::ToTell(caller.business_id, id));
}

void RobotController::BeforeDel(const Caller& caller, const std::string& ids) {
  // The rows are read here, before Del runs, and held in deleting_ until AfterDel reports them
  // under "del".
  deleting_ = chatRobot::ToTell(caller.business_id, ids);
}

void RobotController::AfterDel(const Caller& caller, const std::string&) {
  chatRobot::Written(caller.business_id, "del", deleting_);
}

void RobotController::Search() {
  // 1. The tenant and the keywords.
  const std::string business_id = GetBusinessId();
  const std::string keywords = GetString("keywords");
  if (utils::Trim(keywords).empty()) Outjson(400, "关键词不能为空");

  // 2. Without the service: the tenant's best entry, or null.
  if (utils::GetSettings().roboturl.empty()) {
    const utils::Row entry = chatRobot::BestEntry(utils::GetInt(business_id), keywords);
    // An empty entry answers JSON null rather than an empty object.
    Outjson(200, "获取成功", entry.empty() ? boost::json::value(nullptr) : utils::ToJson(entry));
  }

  // 3. With it: what the service found, as it gave it.
  auto [info, err] = chatRobot::Search(keywords, business_id);
  if (err) Outjson(400, *err);
  Outjson(200, "获取成功", info);
}

}  // namespace controllers::chat
