#pragma once
// What operators and load balancers ask of the process: is it alive, can it
// serve, and its numbers. Outside every area: no token, no Prepare.
#include "web/controller.h"

namespace controllers {

class HealthController : public web::Controller {
 public:
  using web::Controller::Controller;
  // 200 "ok" while the process answers at all.
  void Healthz();
  // 200 "ok" when the database answers a ping within a second; else 503
  // naming the part that did not ("database").
  void Readyz();
  // The process's numbers in the Prometheus text format, for the addresses of
  // `metrics_allow` only (403 for the rest).
  void Metrics();
};

}  // namespace controllers
