#pragma once
// Visitor groups (chat_visiter_group rows): a tenant's own sorting of its
// visitors.
#include <string>

#include "models/resource.h"
#include "utils/value.h"

namespace models::chatVisiter {

extern const resource::Table kVisiterGroups;

// Is the group one of the tenant's visitor groups?
bool GroupOfTenant(const std::string& business_id, const std::string& group_id);
// Moves the tenant's visitors of the comma-separated groups to no group ("0").
[[nodiscard]] utils::Error LeaveGroups(const std::string& business_id,
                                       const std::string& group_ids);

}  // namespace models::chatVisiter
