#include "models/admin/config.h"

#include "models/db/db.h"

namespace models::admin {

utils::Rows ServedConfig() {
  // The pages take no settings rather than an error: a failed read serves none.
  return DB().M("config").Where("status", 1).Where("group", Op::kGt, 0).Select().value_or_empty();
}

}  // namespace models::admin
