#pragma once
#include "controllers/app_controller.h"

namespace controllers::business {

// Every controller of the business area runs this before its action.
class BaseController : public AppController {
 public:
  using AppController::AppController;
  void Prepare() override { Inits(); }
};

}  // namespace controllers::business
