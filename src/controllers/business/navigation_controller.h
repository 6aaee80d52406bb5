#pragma once
#include "controllers/resource.h"

namespace controllers::business {

// Navigation tabs of the chat window: a link tab needs its url, a content tab
// its content; a tab that still holds quick questions stays.
class NavigationController : public ResourceController {
 public:
  static const Resource kResource;
  explicit NavigationController(web::Context& ctx) : ResourceController(ctx, kResource) {}

  // The visitor's window: the tenant's shown tabs with their questions.
  void Listnavitgation();

 protected:
  void BeforeAdd(const Caller& caller, utils::Row& form) override;
  void BeforeDel(const Caller& caller, const std::string& ids) override;
};

}  // namespace controllers::business
