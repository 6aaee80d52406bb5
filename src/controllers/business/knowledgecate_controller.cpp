#include "controllers/business/knowledgecate_controller.h"

#include "models/knowledge/knowledge.h"
#include "models/knowledge/knowledgecate.h"

namespace controllers::business {

namespace knowledge = models::knowledge;

const Resource KnowledgecateController::kResource{
    .table = knowledge::kKnowledgecates,
    .add = {{"title", "分类不能为空"}, {"type", "类型不能为空"}},
    .edit = {{"title", "分类不能为空"}},
    .duplicate_message = "分类已存在",
    .actions = kAdd | kEdit | kDel | kLists,
};

void KnowledgecateController::BeforeDel(const Caller& caller, const std::string& ids) {
  // Every listed id is tested: a deletion either takes them all or none.
  if (knowledge::HasSubcategories(caller.business_id, ids)) Outjson(400, "请先删除子分类");
  if (knowledge::HasEntries(caller.business_id, ids)) Outjson(400, "请先删除分类内容");
}

}  // namespace controllers::business
