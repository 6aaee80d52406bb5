/*
 * Manages quick questions under a navigation tab. Adding one needs a title, a type and an integer
 * tab id, and a listed page is reshaped with the tenant's tabs by WithTabs.
 */
#include "controllers/business/question_controller.h"

#include "models/knowledge/navigation.h"
#include "utils/common.h"
#include "utils/json.h"

namespace controllers::business {

namespace knowledge = models::knowledge;

const Resource QuestionController::kResource{
    .table = knowledge::kQuestions,
    .add = {{"title", "标题不能为空"},
            {"types", "类型不能为空"},
            {"business_navigation_id", "导航分类不能为空,无请添加", Required::Kind::kInt}},
    .edit = {{"title", "名称不能为空"}},
    .duplicate_message = "标题已存在",
};

void QuestionController::BeforeAdd(const Caller&, utils::Row& form) {
  // Type "1" needs content; any other type needs a url instead.
  if (utils::Field(form, "types") == "1") {
    if (utils::Empty(utils::Field(form, "content"))) Outjson(400, "响应内容不能为空");
  } else if (utils::Empty(utils::Field(form, "url"))) {
    Outjson(400, "请填写链接");
  }
}

boost::json::value QuestionController::Listed(utils::Rows& rows, const std::string& business_id) {
  // An empty page lists as null, the same as the other empty lists.
  if (rows.empty()) return nullptr;
  return utils::ToJson(utils::Value(knowledge::WithTabs(rows, business_id)));
}

}  // namespace controllers::business
