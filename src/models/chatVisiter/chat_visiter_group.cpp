/*
 * Visitor groups as a generic resource: writable title and status, filtered by title (like) and
 * status, newest first, with title as the duplicate key. Two helpers tie the groups to
 * chat_visiter rows.
 */
#include "models/chatVisiter/chat_visiter_group.h"

#include "models/db/db.h"
#include "utils/common.h"

namespace models::chatVisiter {

const resource::Table kVisiterGroups{
    .name = "chat_visiter_group",
    .writable = {"title", "status"},
    .filters = {{"title", resource::Match::kLike}, {"status", resource::Match::kEqual}},
    .order = {{"id", Dir::kDesc}},
    .duplicate_key = {"title"},
};

// True only when the generic detail read finds that group id under this tenant.
bool GroupOfTenant(const std::string& business_id, const std::string& group_id) {
  return !resource::Detail(kVisiterGroups, business_id, group_id).empty();
}

// Each comma-split id becomes one IN term; the business_id condition keeps other tenants' visitors
// untouched.
utils::Error LeaveGroups(const std::string& business_id, const std::string& group_ids) {
  return DB()
      .M("chat_visiter")
      .Where("business_id", business_id)
      .Where(Cond::In("chat_visiter_group_id", utils::Split(group_ids, ',')))
      .Update({{"chat_visiter_group_id", "0"}})
      .error;
}

}  // namespace models::chatVisiter
