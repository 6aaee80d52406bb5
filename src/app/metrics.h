#pragma once
// The numbers /metrics reports, gathered from the rooms that own them.
#include "web/server.h"

namespace app {

// Registers the collectors of the requests, the hub, the pools and the
// database. The server must outlive the process's scrapes.
void RegisterMetrics(web::Server& server);

}  // namespace app
