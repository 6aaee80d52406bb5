#include "controllers/business/msgtpl_controller.h"

#include <boost/json.hpp>

#include "models/chatLeavemsg/msgtpl.h"
#include "utils/common.h"
#include "utils/json.h"

namespace controllers::business {

namespace leavemsg = models::chatLeavemsg;

const Resource MsgtplController::kResource{
    .table = leavemsg::kMsgtpls,
    .add = {{"title", "模板名称不能为空"}, {"fields_ids", "模板字段不能为空"}},
    .edit = {{"title", "模板名称不能为空"}, {"fields_ids", "模板字段不能为空"}},
    .duplicate_message = "模板名称已存在",
};

void MsgtplController::Detail() {
  // 1-2. The tenant's template; none answers an empty object.
  const std::string business_id = GetBusinessId();
  const utils::Row msgtpl = DetailRow(business_id);
  boost::json::object out = utils::ToJson(msgtpl).as_object();
  // 3. The fields the visitor fills in (null when none of them is active).
  if (!utils::Empty(utils::Field(msgtpl, "fields_ids")))
    out["fields_ids_list"] = utils::ToJson(leavemsg::ActiveFields(msgtpl).value_or_empty());
  // 4.
  Outjson(200, "获取成功", out);
}

}  // namespace controllers::business
