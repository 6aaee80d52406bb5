#pragma once
#include "controllers/home/base.h"

namespace controllers::home {

class IndexController : public BaseController {
 public:
  using BaseController::BaseController;
  // Answers the plain text "index" (the server is up).
  void Index();
};

}  // namespace controllers::home
