#pragma once
#include "controllers/resource.h"

namespace controllers::business {

// Quick questions under the navigation tabs: one answers with its content
// (types 1), any other opens its url. Listed rows carry their tab.
class QuestionController : public ResourceController {
 public:
  static const Resource kResource;
  explicit QuestionController(web::Context& ctx) : ResourceController(ctx, kResource) {}

 protected:
  void BeforeAdd(const Caller& caller, utils::Row& form) override;
  boost::json::value Listed(utils::Rows& rows, const std::string& business_id) override;
};

}  // namespace controllers::business
