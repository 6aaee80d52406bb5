#include "models/business/set.h"

#include "models/business/business.h"
#include "models/db/db.h"

namespace models::business {

const resource::Table kSets{
    .name = "business_set",
    .writable = {"ips_start", "ips"},
};

utils::Error SaveSet(const std::string& business_id, const utils::Row& form) {
  if (GetSet(business_id).empty()) {
    auto [id, err] = resource::Add(kSets, business_id, form);
    // A concurrent first save took the tenant's one row (the unique key says
    // no to this insert): this save updates that row instead.
    if (!err || GetSet(business_id).empty()) return err;
  }
  const utils::Row row = resource::Writable(kSets, form, business_id);
  if (row.size() == 1) return std::nullopt;  // business_id alone: nothing changes
  return DB().M(kSets.name).Where("business_id", business_id).Update(row).error;
}

}  // namespace models::business
