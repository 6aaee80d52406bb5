#pragma once
#include "controllers/resource.h"

namespace controllers::business {

// Knowledge categories; one that still has sub-categories or entries stays.
class KnowledgecateController : public ResourceController {
 public:
  static const Resource kResource;
  explicit KnowledgecateController(web::Context& ctx) : ResourceController(ctx, kResource) {}

 protected:
  void BeforeDel(const Caller& caller, const std::string& ids) override;
};

}  // namespace controllers::business
