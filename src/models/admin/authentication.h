#pragma once
// Real-name authentication of the tenants (admin_authentication rows, at most
// one per tenant). Approval is written by the platform's reviewers, not here.
#include <string>
#include <utility>

#include "utils/value.h"

namespace models::admin {

// The tenant's submission; an empty row when it has none, an error when the
// table cannot be read.
[[nodiscard]] std::pair<utils::Row, utils::Error> GetAuthentication(const std::string& business_id);
// Writes the submission of fields["business_id"]: a new row when `first`, else
// over the tenant's row (whose create_time stays).
[[nodiscard]] utils::Error SaveAuthentication(const utils::Row& fields, bool first);

}  // namespace models::admin
