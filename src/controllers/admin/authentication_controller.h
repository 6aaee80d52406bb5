#pragma once
// A tenant's real-name authentication: submission (and resubmission) and its state.
#include "controllers/app_controller.h"

namespace controllers::admin {

class AuthenticationController : public AppController {
 public:
  using AppController::AppController;

  // Submits the tenant's documents for review and mails them to the platform.
  void Add();
  // The tenant's submission, or an empty object.
  void Detail();
};

}  // namespace controllers::admin
