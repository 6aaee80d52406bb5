#pragma once
#include "controllers/app_controller.h"

namespace controllers::business {

// The tenant's settings: one row per tenant, written and read by its agents.
class SetController : public AppController {
 public:
  using AppController::AppController;

  void Update();
  void Detail();
};

}  // namespace controllers::business
