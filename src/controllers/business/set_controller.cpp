/*
 * Saves and returns the caller's tenant settings. Both actions take the tenant from the agent
 * caller, so an agent only reaches its own tenant's settings row.
 */
#include "controllers/business/set_controller.h"

#include "controllers/resource.h"
#include "models/business/business.h"
#include "models/business/set.h"
#include "utils/func.h"
#include "utils/json.h"

namespace controllers::business {

void SetController::Update() {
  const Caller caller = AgentCaller(*this);
  // A save error answers 400 and ends the action, so the success answer below is only sent when
  // SaveSet reported nothing.
  if (auto err = models::business::SaveSet(caller.business_id, utils::Inputs(ctx_.form)))
    Outjson(400, *err);
  Outjson(200, "操作成功");
}

void SetController::Detail() {
  const Caller caller = AgentCaller(*this);
  Outjson(200, "获取成功", utils::ToJson(models::business::GetSet(caller.business_id)));
}

}  // namespace controllers::business
