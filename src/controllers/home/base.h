#pragma once
#include "controllers/app_controller.h"

namespace controllers::home {

// Every controller of the home area runs this before its action.
class BaseController : public AppController {
 public:
  using AppController::AppController;
  void Prepare() override { Inits("home"); }
};

}  // namespace controllers::home
