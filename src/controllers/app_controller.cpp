/*
 * Carries each API request from admission to its single JSON answer. Admit resolves the route's
 * declared access into caller_, checking either a form token against business_user rows or a
 * visiter_token against the visitor's id. The tenant checks further down compare against that
 * Caller. Answers go through Outjson, which waits for the request's side work, writes the envelope
 * and throws web::Halt, so a refusing call never returns to its caller.
 */
#include "controllers/app_controller.h"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>

#include "models/businessUser/business_user.h"
#include "models/chatVisiter/chat_visiter.h"
#include "utils/common.h"
#include "utils/func.h"
#include "utils/json.h"
#include "utils/settings.h"

namespace controllers {

bool Caller::IsOwner() const {
  return agent_id != 0 && utils::Field(agent, "is_supper") == "1";
}

void AppController::Inits(const std::string& module) {
  CONTROLLER_NAME = utils::Lower(controller_type_);
  // Removes the first "controller" from the lowered type name, so "MessageController" becomes
  // "message".
  if (auto pos = CONTROLLER_NAME.find("controller"); pos != std::string::npos)
    CONTROLLER_NAME.erase(pos, 10);
  ACTION_NAME = utils::Lower(action_);
  if (!module.empty()) {
    MODULE_NAME = module;
  } else {
    // Without a module, the area is the first path segment: "/Business/chat/lists" gives
    // "business", and "/" gives "home".
    std::string_view path = ctx_.path;
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string first = utils::Lower(path.substr(0, path.find('/')));
    MODULE_NAME = first.empty() ? "home" : first;
  }
}

std::string AppController::Envelope(int code, std::string_view msg,
                                    const boost::json::value& data) {
  boost::json::object env;
  env["code"] = code;
  env["data"] = data;
  env["msg"] = msg;
  const std::string& mode = utils::GetSettings().runmode;
  // Output is indented only when a run mode other than "prod" is set.
  return utils::JsonWrite(env, !(mode.empty() || mode == "prod"));
}

void AppController::WriteEnvelope(int code, std::string_view msg, const boost::json::value& data) {
  // A 200 is never rewritten. A failure counts as an outage when its text reads as a connection
  // error, or when this thread's connection-failure count has grown since the action began.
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
  // The HTTP status is 200 here whatever the outcome; the outcome travels in the envelope's code.
  ctx_.Write(web::http::status::ok,
             outage ? Envelope(400, "服务繁忙，请稍后再试", nullptr) : Envelope(code, msg, data),
             "application/json; charset=utf-8");
}

void AppController::Outjson(int code, std::string_view msg, const boost::json::value& data) {
  utils::WaitSync(*ctx_.sidework);
  WriteEnvelope(code, msg, data);
  // Halt unwinds the action, so nothing after an Outjson call runs.
  throw web::Halt{};
}

void AppController::Answer(const ::chat::Outcome& outcome) {
  if (!outcome.cause.empty())
    SPDLOG_WARN("{}: answered {} \"{}\": {}", ctx_.path, outcome.code, outcome.shown,
                outcome.cause);
  Outjson(outcome.code, outcome.shown, outcome.data);
}

std::string AppController::GetBusinessId() {
  std::string id = GetString("business_id");
  if (id.empty()) Outjson(400, "business_id不存在");
  return id;
}

utils::Row AppController::AgentByToken(web::Access::TokenRefusal refusal) {
  auto refuse = [this, refusal](const char* msg) {
    // Outjson does not return, so a kLogin route gets 300 with the reason and any other route gets
    // the generic 400.
    if (refusal == web::Access::TokenRefusal::kLogin) Outjson(300, msg);
    Outjson(400, kIllegal);
  };
  const std::string token = GetString("token");
  if (token.empty()) refuse("token不存在");
  // Only the form the server issues is looked up.
  if (!models::businessUser::IsToken(token)) refuse("登录已过期");
  utils::Row row = models::businessUser::GetByToken(token);
  // A token in the issued form that matches no row is answered as expired.
  if (utils::Empty(utils::Field(row, "id"))) refuse("登录已过期");
  return row;
}

void AppController::AdmitAgent(web::Access::TokenRefusal refusal) {
  caller_.agent = AgentByToken(refusal);
  caller_.agent_id = utils::GetInt(caller_.agent["id"]);
  caller_.business_id = caller_.agent["business_id"];
}

void AppController::AdmitVisiter(int64_t visiter_id) {
  if (visiter_id < 1 || !models::chatVisiter::CheckVisiterToken(std::to_string(visiter_id),
                                                                GetString("visiter_token")))
    Outjson(400, kIllegal);
  caller_.visiter_id = visiter_id;
}

void AppController::Admit(const web::Access& access) {
  using Who = web::Access::Who;
  switch (access.who) {
    case Who::kPublic:
      return;
    case Who::kVisitor:
      AdmitVisiter(GetInt("visiter_id"));
      return;
    case Who::kAgent:
      AdmitAgent(access.token_refusal);
      return;
    case Who::kOwner:
      AdmitAgent(access.token_refusal);
      if (!caller_.IsOwner()) Outjson(400, kIllegal);
      return;
    case Who::kParty:
      // For kParty, my_type picks the side: a visitor is checked by myid, while an agent is
      // checked by token and then held to myid.
      if (!access.AgentSide(GetInt("my_type"))) {
        AdmitVisiter(GetInt("myid"));
        return;
      }
      AdmitAgent(access.token_refusal);
      // A page names itself in myid: an agent cannot speak for a colleague.
      if (!(access.myid_optional && GetString("myid").empty()) &&
          GetInt("myid") != caller_.agent_id)
        Outjson(400, kIllegal);
      return;
  }
}

void AppController::RequireOwnTenant(const std::string& business_id) {
  const int64_t tenant = utils::GetInt(business_id);
  // A tenant id reading as 0 is refused even when the caller's own tenant also reads as 0.
  if (tenant == 0 || tenant != utils::GetInt(caller_.business_id)) Outjson(400, kIllegal);
}

int64_t AppController::AgentOfTenant(const std::string& business_id) {
  const int64_t tenant = utils::GetInt(business_id);
  if (tenant == 0) return 0;
  // GetByToken looks up only the issued form of a token.
  const utils::Row row = models::businessUser::GetByToken(GetString("token"));
  // A token of another tenant, or one matching no row, gives 0, so the read shows only what
  // everyone sees.
  if (utils::GetInt(utils::Field(row, "business_id")) != tenant) return 0;
  return utils::GetInt(utils::Field(row, "id"));
}

}  // namespace controllers
