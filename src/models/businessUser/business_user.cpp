#include "models/businessUser/business_user.h"

#include "models/db/db.h"

namespace models::businessUser {

utils::Rows GetCustomer(const std::string& business_id, const std::string& fields) {
  DB db;
  db.M("business_user").Where("status", 1).Where("user_type", 1).Where("business_id", business_id);
  if (!fields.empty()) db.Field(fields);
  return db.Select();
}

std::pair<utils::Row, utils::Error> GetInfoById(int64_t id) {
  utils::Row row = DB().M("business_user").Where("id", id).Find();
  if (row.empty()) return {std::move(row), "用户不存在"};
  return {std::move(row), std::nullopt};
}

}  // namespace models::businessUser
