#pragma once
#include "controllers/app_controller.h"

namespace controllers {

// The WebSocket endpoint /ws. Upgrades are taken over by the hub before routing;
// what reaches this action is a GET that is not a WebSocket handshake.
class WsController : public AppController {
 public:
  using AppController::AppController;
  void Get();
};

}  // namespace controllers
