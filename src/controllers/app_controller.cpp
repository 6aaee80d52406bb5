#include "controllers/app_controller.h"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>

#include "models/businessUser/business_user.h"
#include "utils/common.h"
#include "utils/config.h"
#include "utils/func.h"
#include "utils/json.h"

namespace controllers {
void AppController::Inits(const std::string& module) {
  CONTROLLER_NAME = utils::Lower(controller_type_);
  if (auto pos = CONTROLLER_NAME.find("controller"); pos != std::string::npos)
    CONTROLLER_NAME.erase(pos, 10);
  ACTION_NAME = utils::Lower(action_);
  if (!module.empty()) {
    MODULE_NAME = module;
  } else {
    std::string_view path = ctx_.path;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string first = utils::Lower(path.substr(0, path.find('/')));
    MODULE_NAME = first.empty() ? "home" : first;
  }
}

std::string AppController::Urls(const std::string& url, const utils::Value& params) {
  return utils::Urls({{"MODULE_NAME", MODULE_NAME},
                      {"CONTROLLER_NAME", CONTROLLER_NAME},
                      {"ACTION_NAME", ACTION_NAME}},
                     url, params);
}

std::string AppController::Envelope(int code, std::string_view msg,
                                    const boost::json::value& data) {
  boost::json::object env;
  env["code"] = code;
  env["data"] = data;
  env["msg"] = msg;
  std::string mode = utils::config::String("runmode");
  return utils::JsonWrite(env, !(mode.empty() || mode == "prod"));
}

void AppController::WriteEnvelope(int code, std::string_view msg, const boost::json::value& data) {
  const bool outage =
      code != 200 && (models::KindOfError(msg) == models::ErrorKind::kConnection ||
                      models::ConnectionFailuresOnThisThread() != db_failures_before_);
  // The database's own words name hosts and sockets; the caller only needs to
  // know that it may come back.
  if (outage)
    SPDLOG_ERROR("{}: answered as busy, the database is unavailable ({} {})", ctx_.path, code, msg);
  // The answer names the caller's origin (credentials are allowed), even when empty.
  ctx_.res.set(web::http::field::access_control_allow_origin,
               ctx_.Header(web::http::field::origin));
  ctx_.Write(web::http::status::ok,
             outage ? Envelope(400, "服务繁忙，请稍后再试", nullptr) : Envelope(code, msg, data),
             "application/json; charset=utf-8");
}

void AppController::Outjson(int code, std::string_view msg, const boost::json::value& data) {
  utils::WaitSync(*ctx_.sidework);
  WriteEnvelope(code, msg, data);
  throw web::Halt{};
}

std::string AppController::GetBusinessId() {
  std::string id = GetString("business_id");
  if (id.empty()) Outjson(400, "business_id不存在");
  return id;
}

int64_t AppController::GetBusinessUserIdByToken() {
  std::string token = GetString("token");
  if (token.empty()) Outjson(300, "token不存在");
  if (!models::businessUser::IsToken(token)) Outjson(300, "登录已过期");
  utils::Row row = models::businessUser::GetByToken(token);
  if (utils::Empty(row["id"])) Outjson(300, "登录已过期");
  return utils::GetInt(row["id"]);
}

}  // namespace controllers
