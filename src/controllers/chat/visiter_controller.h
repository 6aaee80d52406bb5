#pragma once
#include "controllers/resource.h"

namespace controllers::chat {

// The tenant's visitors in the back office: search with the live online
// flag and the visitor's group, one visitor with readable dates, the contact
// data the agents record, soft deletion. Visitors are private records: only
// the tenant's agents read them.
class VisiterController : public ResourceController {
 public:
  static const Resource kResource;
  explicit VisiterController(web::Context& ctx) : ResourceController(ctx, kResource) {}

  void Lists();

 protected:
  void BeforeEdit(const Caller& caller, utils::Row& form) override;
  utils::Row DetailRow(const std::string& business_id) override;
};

}  // namespace controllers::chat
