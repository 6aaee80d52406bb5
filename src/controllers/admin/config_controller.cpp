#include "controllers/admin/config_controller.h"

#include <boost/json.hpp>

#include "models/admin/platform.h"
#include "utils/common.h"

namespace controllers::admin {

void ConfigController::Info() {
  boost::json::object out;
  // A later row of the same name wins.
  for (const auto& row : models::admin::ActiveSettings())
    out[utils::Field(row, "name")] = utils::Field(row, "value");
  Outjson(200, "success", out);
}

}  // namespace controllers::admin
