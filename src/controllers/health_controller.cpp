#include "controllers/health_controller.h"

#include <spdlog/spdlog.h>

#include <chrono>

#include "chat/presence.h"
#include "models/db/db.h"
#include "utils/metrics.h"
#include "utils/settings.h"
#include "web/address_list.h"

namespace controllers {
namespace {

constexpr const char* kText = "text/plain; charset=utf-8";
// Long enough for a loaded database, short enough for a balancer's probe.
constexpr std::chrono::milliseconds kReadyWithin{1000};

}  // namespace

void HealthController::Healthz() {
  ctx_.Write(web::http::status::ok, "ok\n", kText);
}

void HealthController::Readyz() {
  if (auto err = models::ProbeDatabase(kReadyWithin)) {
    // The cause names hosts and sockets: it goes to the log, not to whoever asks.
    SPDLOG_DEBUG("not ready: database: {}", *err);
    ctx_.Write(web::http::status::service_unavailable, "database\n", kText);
    return;
  }
  if (auto err = chat::SharedHubProbe(kReadyWithin)) {
    SPDLOG_DEBUG("not ready: redis: {}", *err);
    ctx_.Write(web::http::status::service_unavailable, "redis\n", kText);
    return;
  }
  ctx_.Write(web::http::status::ok, "ok\n", kText);
}

void HealthController::Metrics() {
  // Parsed once per settings in force: the list is small and rarely changes.
  static thread_local const utils::Settings* parsed_for = nullptr;
  static thread_local web::AddressList allowed;
  const utils::Settings& settings = utils::GetSettings();
  if (parsed_for != &settings) {
    allowed = web::AddressList::Parse(settings.metrics_allow);
    parsed_for = &settings;
  }
  if (!allowed.Contains(ctx_.client_ip)) {
    ctx_.Write(web::http::status::forbidden, "Forbidden\n", kText);
    return;
  }
  ctx_.Write(web::http::status::ok, utils::metrics::Render(),
             "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace controllers
