#include "controllers/admin/config_controller.h"

#include <boost/json.hpp>

#include "models/db/db.h"

namespace controllers::admin {

void ConfigController::Info() {
  utils::Rows rows = models::DB().M("config").Where("status", 1).Where("group", ">", 0).Select();
  boost::json::object out;
  for (const auto& row : rows) {
    auto name = row.find("name");
    auto value = row.find("value");
    out[name == row.end() ? "" : name->second] = value == row.end() ? "" : value->second;
  }
  Outjson(200, "success", out);
}

}  // namespace controllers::admin
