#pragma once
#include "web/router.h"

namespace app {

// Installs every route of the server: fixed routes, the static files and the
// automatic /area/controller/action routes.
void Init(web::Router& r, const std::string& static_dir, const std::string& upload_dir);

}  // namespace app
