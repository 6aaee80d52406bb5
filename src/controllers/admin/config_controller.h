#pragma once
#include "controllers/app_controller.h"

namespace controllers::admin {

// The platform's settings, as the pages read them.
class ConfigController : public AppController {
 public:
  using AppController::AppController;
  // Every active setting of a group above 0, as one object name -> value.
  void Info();
};

}  // namespace controllers::admin
