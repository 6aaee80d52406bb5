#include "controllers/business/knowledge_controller.h"

#include <spdlog/spdlog.h>

#include "models/chatRobot/chat_robot.h"
#include "models/knowledge/knowledge.h"
#include "models/knowledge/knowledgecate.h"
#include "utils/common.h"
#include "utils/func.h"
#include "utils/sync.h"

namespace controllers::business {

namespace knowledge = models::knowledge;

namespace {
const std::vector<Required> kEntryFields{
    {"title", "标题不能为空"},
    {"business_knowledgecate_id", "分类不能为空", Required::Kind::kInt},
    {"content", "内容不能为空"},
};
}  // namespace

const Resource KnowledgeController::kResource{
    .table = knowledge::kKnowledges,
    .add = kEntryFields,
    .edit = kEntryFields,
    .duplicate_message = "标题已存在",
    .actions = kAdd | kEdit | kDel | kLists,
};

void KnowledgeController::Mirror(const Caller& caller, const std::string& ids,
                                 const std::string& kind) {
  // Its outcome is not the answer's: the entry change stands either way. With
  // the pool full this worker mirrors it itself; the answer waits for it anyway.
  utils::Go(
      utils::Pool::kSideWork, "knowledge mirror", utils::WhenFull::kRunHere,
      [business_id = caller.business_id, ids, kind] {
        if (auto err = models::chatRobot::UpdateromKnow(business_id, ids, kind))
          SPDLOG_WARN("robot entries of knowledge {} not mirrored: {}", ids, *err);
      },
      ctx_.sidework);
}

void KnowledgeController::BeforeAdd(const Caller& caller, utils::Row& form) {
  const utils::Row category =
      knowledge::GetCategory(caller.business_id, utils::Field(form, "business_knowledgecate_id"));
  if (category.empty()) Outjson(400, "分类不存在");
  // The kind is the category's and the author the caller, whatever was sent.
  form["type"] = utils::Field(category, "type");
  form["business_user_id"] = std::to_string(caller.agent_id);
}

void KnowledgeController::AfterAdd(const Caller& caller, int64_t id, const utils::Row& form) {
  if (utils::Field(form, "type") == "1") Mirror(caller, std::to_string(id), "add");
}

void KnowledgeController::BeforeEdit(const Caller& caller, utils::Row& form) {
  // An entry may move only to a category of the tenant; unlike Add, its kind
  // stays as it is unless the form names it. Its author never changes.
  if (knowledge::GetCategory(caller.business_id, utils::Field(form, "business_knowledgecate_id"))
          .empty())
    Outjson(400, "分类不存在");
}

void KnowledgeController::AfterEdit(const Caller& caller, const std::string& id,
                                    const utils::Row&) {
  // Whatever the form says of the kind: the mirror follows the stored entry,
  // so one that stops being of kind 1 leaves the robot, and one edited without
  // naming its kind keeps the robot's answer current.
  Mirror(caller, id, "edit");
}

void KnowledgeController::AfterDel(const Caller& caller, const std::string& ids) {
  Mirror(caller, ids, "del");
}

void KnowledgeController::Customerlist() {
  // 1. Fields and the tenant.
  const std::string business_id = GetBusinessId();
  const int64_t types = GetInt("types");
  const std::string title = GetString("title");
  // An agent's own entries are shown to that agent alone, proven by its token;
  // a business_user_id in the form proves nothing.
  const int64_t agent_id = AgentOfTenant(business_id);
  const std::string business_user_id = agent_id == 0 ? "" : std::to_string(agent_id);

  // 2-3. Categories and the entries this agent may see.
  const knowledge::Shelf shelf =
      knowledge::CustomerShelf(business_id, business_user_id, title, types);

  // 4-5. Grouped by kind.
  Outjson(200, "获取成功", knowledge::GroupByKind(shelf.categories, shelf.entries));
}

}  // namespace controllers::business
