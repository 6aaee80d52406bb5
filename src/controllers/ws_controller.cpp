/*
 * Answers a GET on the WebSocket endpoint that is not a handshake: it logs the request and replies
 * 400, naming version 13 in Sec-Websocket-Version.
 */
#include "controllers/ws_controller.h"

#include <spdlog/spdlog.h>

namespace controllers {

void WsController::Get() {
  SPDLOG_ERROR("Not a websocket connection");
  ctx_.res.set("Sec-Websocket-Version", "13");
  ctx_.Write(web::http::status::bad_request, "Bad Request\nNot a websocket handshake\n",
             "text/plain; charset=utf-8");
}

}  // namespace controllers
