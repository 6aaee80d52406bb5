#pragma once
// Donations, and the feedback a tenant's agents send to the platform.
#include "controllers/resource.h"

namespace controllers::admin {

class DonateController : public ResourceController {
 public:
  static const Resource kResource;
  explicit DonateController(web::Context& ctx) : ResourceController(ctx, kResource) {}

  // Stores one feedback of the agent and mails it to the platform: the
  // resource's Add under its own name.
  void Addfeedback() { Add(); }
  // The agent's tenant's feedback, paged: the resource's Lists.
  void Listfeedback() { ResourceController::Lists(); }
  // Every donation (not the feedback list: this name is the donations' own).
  void Lists();

 protected:
  void BeforeAdd(const Caller& caller, utils::Row& form) override;
  void AfterAdd(const Caller& caller, int64_t id, const utils::Row& form) override;
};

}  // namespace controllers::admin
