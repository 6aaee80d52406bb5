/*
 * Declares skill groups for the generic resource controller: add and edit both need a title and a
 * list of agents, and a repeated title answers 标题已存在. For listed rows, Decorate turns each group's
 * comma list of agent ids into their nicknames.
 */
#include "controllers/business/technique_controller.h"

#include "models/businessUser/business_user.h"
#include "models/businessUser/technique.h"
#include "utils/common.h"

namespace controllers::business {

const Resource TechniqueController::kResource{
    .table = models::businessUser::kTechniques,
    .add = {{"title", "名称不能为空"}, {"business_user_ids", "请分配技能组客服"}},
    .edit = {{"title", "名称不能为空"}, {"business_user_ids", "请分配技能组客服"}},
    .duplicate_message = "标题已存在",
};

void TechniqueController::Decorate(utils::Rows& rows, const std::string& business_id) {
  if (rows.empty()) return;
  // The tenant's names are read once per page, not once per row.
  const auto names = models::businessUser::Nicknames(business_id);
  for (auto& row : rows) {
    // Position for position: an id that names no agent of the tenant shows as
    // an empty item.
    std::string text;
    bool first = true;
    // Ids "3,9,4" where 9 is no agent of the tenant give "Ann,,Bo".
    for (const auto& id : utils::Split(row["business_user_ids"], ',')) {
      if (!first) text += ',';
      first = false;
      if (auto it = names.find(id); it != names.end()) text += it->second;
    }
    row["business_user_ids_text"] = std::move(text);
  }
}

}  // namespace controllers::business
