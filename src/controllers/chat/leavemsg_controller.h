#pragma once
#include "controllers/resource.h"

namespace controllers::chat {

// Leave messages: a visitor submits one through a template; the tenant's
// agents list, read (which marks it read) and delete (by flag) them.
class LeavemsgController : public ResourceController {
 public:
  static const Resource kResource;
  explicit LeavemsgController(web::Context& ctx) : ResourceController(ctx, kResource) {}

  // The visitor's submission.
  void Add();
  // A page of the tenant's messages with their visitors and the unread count.
  void Lists();

 protected:
  // The message as it was before this read marked it read.
  utils::Row DetailRow(const std::string& business_id) override;
};

}  // namespace controllers::chat
