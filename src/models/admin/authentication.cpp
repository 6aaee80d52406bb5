#include "models/admin/authentication.h"

#include "models/db/db.h"
#include "utils/common.h"

namespace models::admin {

utils::Row GetAuthentication(const std::string& business_id) {
  return DB().M("admin_authentication").Where("business_id", business_id).Find();
}

utils::Error SaveAuthentication(const utils::Row& fields, bool first) {
  if (first) return DB().M("admin_authentication").Insert(fields).second;
  return DB()
      .M("admin_authentication")
      .Where("business_id", utils::Field(fields, "business_id"))
      .Update(fields);
}

}  // namespace models::admin
