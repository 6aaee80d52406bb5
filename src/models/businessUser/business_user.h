#pragma once
// The agents (business_user rows): human agents and robot entries of a tenant.
#include <cstdint>
#include <string>
#include <utility>

#include "utils/value.h"

namespace models::businessUser {

// The tenant's active human agents (status 1, user_type 1) in the database's
// natural order; all columns, or the comma-separated field list.
utils::Rows GetCustomer(const std::string& business_id, const std::string& fields = "");

// The agent row with that id; "用户不存在" when there is none.
std::pair<utils::Row, utils::Error> GetInfoById(int64_t id);

}  // namespace models::businessUser
