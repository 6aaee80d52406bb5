#include "controllers/business/set_controller.h"

#include "models/business/business.h"
#include "models/business/set.h"
#include "utils/func.h"
#include "utils/json.h"

namespace controllers::business {

void SetController::Update() {
  if (auto err = models::business::SaveSet(caller_.business_id, utils::Inputs(ctx_.form)))
    Outjson(400, *err);
  Outjson(200, "操作成功");
}

void SetController::Detail() {
  Outjson(200, "获取成功", utils::ToJson(models::business::GetSet(caller_.business_id)));
}

}  // namespace controllers::business
