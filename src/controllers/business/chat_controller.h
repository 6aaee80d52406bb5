#pragma once
#include "controllers/resource.h"

namespace controllers::business {

// Chat-window configurations; Detail without an id answers the first one.
class ChatController : public ResourceController {
 public:
  static const Resource kResource;
  explicit ChatController(web::Context& ctx) : ResourceController(ctx, kResource) {}

 protected:
  utils::Row DetailRow(const std::string& business_id) override;
};

}  // namespace controllers::business
