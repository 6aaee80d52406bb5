#pragma once
#include "controllers/admin/base.h"

namespace controllers::admin {

// The platform's settings, as the pages read them.
class ConfigController : public BaseController {
 public:
  using BaseController::BaseController;
  // Every active setting of a group above 0, as one object name -> value.
  void Info();
};

}  // namespace controllers::admin
