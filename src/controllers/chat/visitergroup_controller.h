#pragma once
#include "controllers/resource.h"

namespace controllers::chat {

// Visitor groups; deleting a group leaves its visitors without one.
class VisitergroupController : public ResourceController {
 public:
  static const Resource kResource;
  explicit VisitergroupController(web::Context& ctx) : ResourceController(ctx, kResource) {}

 protected:
  void AfterDel(const Caller& caller, const std::string& ids) override;
};

}  // namespace controllers::chat
