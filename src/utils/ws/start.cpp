#include "controllers/ws_controller.h"
#include "utils/ws/hub.h"

namespace utils::ws {

// The event task's reactions belong to the controllers; the hub only starts it
// together with its own keep-alive.
void Start(boost::asio::io_context& ioc) {
  wsping(ioc);
  controllers::StartHubEvents();
}

}  // namespace utils::ws
