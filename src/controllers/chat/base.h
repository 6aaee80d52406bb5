#pragma once
#include "controllers/app_controller.h"

namespace controllers::chat {

// Every controller of the chat area runs this before its action.
class BaseController : public AppController {
 public:
  using AppController::AppController;
  void Prepare() override { Inits(); }
};

}  // namespace controllers::chat
