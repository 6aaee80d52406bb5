#pragma once
#include "controllers/resource.h"

namespace controllers::business {

// Leave-message form fields; a choice field (radio, checkbox, select) needs
// its choices in `extra`.
class FieldsController : public ResourceController {
 public:
  static const Resource kResource;
  explicit FieldsController(web::Context& ctx) : ResourceController(ctx, kResource) {}

 protected:
  void BeforeAdd(const Caller& caller, utils::Row& form) override;
  void BeforeEdit(const Caller& caller, utils::Row& form) override;

 private:
  void RequireChoices(const utils::Row& form);
};

}  // namespace controllers::business
