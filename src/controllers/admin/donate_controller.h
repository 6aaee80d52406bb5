#pragma once
// Donations, and the feedback a tenant's agents send to the platform.
#include "controllers/app_controller.h"

namespace controllers::admin {

class DonateController : public AppController {
 public:
  using AppController::AppController;

  // Stores one feedback of the agent and mails it to the platform.
  void Addfeedback();
  // The agent's tenant's feedback, paged.
  void Listfeedback();
  // Every donation.
  void Lists();
};

}  // namespace controllers::admin
