#pragma once
#include "controllers/app_controller.h"

namespace controllers::admin {

// Every controller of the admin area runs this before its action.
class BaseController : public AppController {
 public:
  using AppController::AppController;
  void Prepare() override { Inits(); }
};

}  // namespace controllers::admin
