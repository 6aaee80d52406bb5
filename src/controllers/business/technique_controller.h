#pragma once
#include "controllers/resource.h"

namespace controllers::business {

// Skill groups; listed rows carry their agents' names.
class TechniqueController : public ResourceController {
 public:
  static const Resource kResource;
  explicit TechniqueController(web::Context& ctx) : ResourceController(ctx, kResource) {}

 protected:
  void Decorate(utils::Rows& rows, const std::string& business_id) override;
};

}  // namespace controllers::business
