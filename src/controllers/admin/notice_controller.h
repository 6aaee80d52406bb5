#pragma once
// The platform's notices as a tenant sees them.
#include "controllers/admin/base.h"

namespace controllers::admin {

class NoticeController : public BaseController {
 public:
  using BaseController::BaseController;

  // The tenant's own published notices and those to every tenant, paged.
  void Lists();
  // One notice addressed to the tenant, or an empty object.
  void Detail();
};

}  // namespace controllers::admin
