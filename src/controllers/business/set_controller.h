#pragma once
#include "controllers/business/base.h"

namespace controllers::business {

// The tenant's settings: one row per tenant, written and read by its agents.
class SetController : public BaseController {
 public:
  using BaseController::BaseController;

  void Update();
  void Detail();
};

}  // namespace controllers::business
