#pragma once
// The tenant's settings (business_set): at most one row per tenant, holding
// the log-in IP allow-list.
#include <string>

#include "models/resource.h"
#include "utils/value.h"

namespace models::business {

extern const resource::Table kSets;

// Writes the form's setting columns to the tenant's row, creating the row
// (stamped with its creation time) when the tenant has none yet.
[[nodiscard]] utils::Error SaveSet(const std::string& business_id, const utils::Row& form);

}  // namespace models::business
