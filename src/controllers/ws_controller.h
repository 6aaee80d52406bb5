#pragma once
// The WebSocket endpoint /ws. The upgrade itself is web::ws::Upgrade, called by
// the HTTP layer; the events of the connections are the chat layer's
// (chat/events.h).
#include "controllers/app_controller.h"

namespace controllers {

// Upgrades are taken over by the hub before routing; what reaches this action
// is a GET that is not a WebSocket handshake.
class WsController : public AppController {
 public:
  using AppController::AppController;
  void Get();
};

}  // namespace controllers
