#pragma once
#include "controllers/resource.h"

namespace controllers::business {

// The tenant's stored chat messages in the back office: filtered pages, one
// message (retracted ones too), soft deletion. Conversations are private
// records: only the tenant's agents read them.
class MessageController : public ResourceController {
 public:
  static const Resource kResource;
  explicit MessageController(web::Context& ctx) : ResourceController(ctx, kResource) {}

  void Lists();

 protected:
  utils::Row DetailRow(const std::string& business_id) override;
};

}  // namespace controllers::business
