/*
 * Turns the rows from ServedConfig into one JSON object of name to value; an absent field becomes
 * empty text, and a repeated name keeps its last value.
 */
#include "controllers/admin/config_controller.h"

#include <boost/json.hpp>

#include "models/admin/config.h"

namespace controllers::admin {

void ConfigController::Info() {
  const utils::Rows rows = models::admin::ServedConfig();
  boost::json::object out;
  for (const auto& row : rows) {
    auto name = row.find("name");
    auto value = row.find("value");
    out[name == row.end() ? "" : name->second] = value == row.end() ? "" : value->second;
  }
  Outjson(200, "success", out);
}

}  // namespace controllers::admin
