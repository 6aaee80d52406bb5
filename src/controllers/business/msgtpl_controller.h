#pragma once
#include "controllers/resource.h"

namespace controllers::business {

// Leave-message templates: a name and the ids of their fields. Detail is the
// visitor's form: the template with its active fields.
class MsgtplController : public ResourceController {
 public:
  static const Resource kResource;
  explicit MsgtplController(web::Context& ctx) : ResourceController(ctx, kResource) {}

  void Detail();
};

}  // namespace controllers::business
