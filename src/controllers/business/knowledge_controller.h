#pragma once
#include "controllers/resource.h"

namespace controllers::business {

// Knowledge entries: filed in a category of the tenant, whose kind they take;
// the robot's entries follow those of kind 1.
class KnowledgeController : public ResourceController {
 public:
  static const Resource kResource;
  explicit KnowledgeController(web::Context& ctx) : ResourceController(ctx, kResource) {}

  // The agent's chat-window view: the categories of each kind with their entries.
  void Customerlist();

 protected:
  void BeforeAdd(const Caller& caller, utils::Row& form) override;
  void AfterAdd(const Caller& caller, int64_t id, const utils::Row& form) override;
  void BeforeEdit(const Caller& caller, utils::Row& form) override;
  void AfterEdit(const Caller& caller, const std::string& id, const utils::Row& form) override;
  void AfterDel(const Caller& caller, const std::string& ids) override;

 private:
  // Brings the robot's entries in step with the change, as side work this
  // answer waits for.
  void Mirror(const Caller& caller, const std::string& ids, const std::string& kind);
};

}  // namespace controllers::business
