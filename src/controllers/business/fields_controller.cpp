/*
 * Defines the leave-message form field resource. Add and edit both require a title and a type, and
 * both run RequireChoices, which refuses a choice field that has no extra.
 */
#include "controllers/business/fields_controller.h"

#include "models/chatLeavemsg/msgtpl.h"
#include "utils/common.h"

namespace controllers::business {

const Resource FieldsController::kResource{
    .table = models::chatLeavemsg::kFields,
    .add = {{"title", "字段标题不能为空"}, {"types", "字段类型不能为空"}},
    .edit = {{"title", "字段标题不能为空"}, {"types", "字段类型不能为空"}},
    .duplicate_message = "字段名称已存在",
};

void FieldsController::RequireChoices(const utils::Row& form) {
  const std::string types = utils::Field(form, "types");
  // Only these three types need choices; any other type passes with an empty extra.
  const bool choice = types == "radio" || types == "checkbox" || types == "select";
  if (choice && utils::Empty(utils::Field(form, "extra"))) Outjson(400, "请填写选择字段值");
}

void FieldsController::BeforeAdd(const Caller&, utils::Row& form) {
  RequireChoices(form);
}

void FieldsController::BeforeEdit(const Caller&, utils::Row& form) {
  RequireChoices(form);
}

}  // namespace controllers::business
