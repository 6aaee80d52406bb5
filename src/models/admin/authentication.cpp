/*
 * Reads and writes a tenant's admin_authentication row through the query builder, always keyed by
 * business_id.
 */
#include "models/admin/authentication.h"

#include "models/db/db.h"
#include "utils/common.h"

namespace models::admin {

std::pair<utils::Row, utils::Error> GetAuthentication(const std::string& business_id) {
  auto found = DB().M("admin_authentication").Where("business_id", business_id).Find();
  return {std::move(found.value), std::move(found.error)};
}

utils::Error SaveAuthentication(const utils::Row& fields, bool first) {
  if (first) return DB().M("admin_authentication").Insert(fields).error;
  // The update matches on the business_id inside fields, so the same row map serves as both key
  // and new values.
  return DB()
      .M("admin_authentication")
      .Where("business_id", utils::Field(fields, "business_id"))
      .Update(fields)
      .error;
}

}  // namespace models::admin
