#include "controllers/business/navigation_controller.h"

#include <boost/json.hpp>

#include "models/knowledge/navigation.h"
#include "utils/common.h"
#include "utils/json.h"

namespace controllers::business {

namespace knowledge = models::knowledge;

const Resource NavigationController::kResource{
    .table = knowledge::kNavigations,
    .add = {{"title", "名称不能为空"}},
    .edit = {{"title", "名称不能为空"}},
    .duplicate_message = "标题已存在",
};

void NavigationController::BeforeAdd(const Caller&, utils::Row& form) {
  const std::string types = utils::Field(form, "types");
  if (types == "3" && utils::Empty(utils::Field(form, "url"))) Outjson(400, "请填写链接");
  if (types == "4" && utils::Empty(utils::Field(form, "content"))) Outjson(400, "请填写内容");
}

void NavigationController::BeforeDel(const Caller& caller, const std::string& ids) {
  // Every listed tab is tested: a deletion takes them all or none.
  if (knowledge::HasQuestions(caller.business_id, ids)) Outjson(400, "请先删除该Tab的快捷内容");
}

void NavigationController::Listnavitgation() {
  // 1. The tenant the window belongs to.
  const std::string business_id = GetBusinessId();
  // 2-3. Its shown tabs with their questions.
  const utils::List tabs = knowledge::VisitorTabs(business_id);
  // 4. No tab: null, as every empty list.
  const boost::json::value list = tabs.empty() ? nullptr : utils::ToJson(utils::Value(tabs));
  Outjson(200, "获取成功", boost::json::object{{"list", list}});
}

}  // namespace controllers::business
