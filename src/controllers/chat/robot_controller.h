#pragma once
#include "controllers/resource.h"

namespace controllers::chat {

// Robot entries; every write reaches the robot's answers at once and the
// search service when there is one.
class RobotController : public ResourceController {
 public:
  static const Resource kResource;
  explicit RobotController(web::Context& ctx) : ResourceController(ctx, kResource) {}

  // The tenant's entry that answers the keywords.
  void Search();

 protected:
  void AfterAdd(const Caller& caller, int64_t id, const utils::Row& form) override;
  void AfterEdit(const Caller& caller, const std::string& id, const utils::Row& form) override;
  void BeforeDel(const Caller& caller, const std::string& ids) override;
  void AfterDel(const Caller& caller, const std::string& ids) override;

 private:
  utils::Rows deleting_;  // the rows Del is about to remove
};

}  // namespace controllers::chat
