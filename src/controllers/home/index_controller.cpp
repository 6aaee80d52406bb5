#include "controllers/home/index_controller.h"

namespace controllers::home {

void IndexController::Index() {
  ctx_.Write(web::http::status::ok, "index", "text/plain; charset=utf-8");
}

}  // namespace controllers::home
