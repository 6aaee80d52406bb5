#pragma once
// The platform's notices as a tenant sees them.
#include "controllers/app_controller.h"

namespace controllers::admin {

class NoticeController : public AppController {
 public:
  using AppController::AppController;

  // The tenant's own published notices and those to every tenant, paged.
  void Lists();
  // One notice addressed to the tenant, or an empty object.
  void Detail();
};

}  // namespace controllers::admin
