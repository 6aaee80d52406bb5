#pragma once
// The API base controller: every area controller derives from it.
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "chat/outcome.h"
#include "models/db/db.h"
#include "utils/value.h"
#include "web/controller.h"

namespace controllers {

// The answer to every refusal that is not about a missing or stale token.
inline constexpr const char* kIllegal = "非法操作";

// Who is calling, as the route's declared access resolved it. An agent comes
// with its row and its tenant; a visitor is known by its id alone (its key is
// checked without reading the database), so it carries no tenant.
struct Caller {
  utils::Row agent;         // the agent's business_user row (empty for others)
  int64_t agent_id = 0;     // 0: not an agent
  std::string business_id;  // the agent's tenant
  int64_t visiter_id = 0;   // 0: not a visitor

  bool IsOwner() const;
};

class AppController : public web::Controller {
 public:
  using web::Controller::Controller;

  std::string CONTROLLER_NAME;  // "message" for MessageController
  std::string ACTION_NAME;      // the action in lower case
  std::string MODULE_NAME;      // the area

  // The one preparation of every request: its names (and whatever a base adds
  // to Inits).
  void Prepare() final { Inits(); }
  void Admit(const web::Access& access) override;

  // Sets the three names; module "" takes the first path segment, else "home".
  virtual void Inits(const std::string& module = "");

  // Writes the JSON envelope {"code","data","msg"} and ends the action. Waits first
  // for the side work this request registered. A failure caused by a database
  // outage (a connection-level error text, or any failure answer after this
  // action met one) is logged in full and answered 400 "服务繁忙，请稍后再试".
  [[noreturn]] void Outjson(int code, std::string_view msg,
                            const boost::json::value& data = nullptr);

  // Ends the action with an operation's outcome: its code, the text it shows
  // and its data; its cause goes to the log only.
  [[noreturn]] void Answer(const ::chat::Outcome& outcome);

  // The form field business_id; ends the action with 400 when it is empty.
  std::string GetBusinessId();

 protected:
  // Ends the action with 400 "非法操作" unless the tenant id (of a row the
  // caller names, or of the form) is the calling agent's own.
  void RequireOwnTenant(const std::string& business_id);
  // The id of the agent whose token the form carries, when it is an agent of
  // `business_id`; 0 for no token, a stale one or another tenant's. Public
  // reads show that agent what they keep from everybody else.
  int64_t AgentOfTenant(const std::string& business_id);

  Caller caller_;

  // Connection-level database failures this thread had met when the action began.
  const uint64_t db_failures_before_ = models::ConnectionFailuresOnThisThread();
  // db_timeout_s bounds the whole request: its statements share what is left
  // once its wait for a worker is taken off.
  const models::DeadlineScope db_deadline_{models::DbTimeout() - ctx_.queued};

  // The envelope text, compact in "prod" (or no run mode), indented otherwise.
  static std::string Envelope(int code, std::string_view msg, const boost::json::value& data);
  void WriteEnvelope(int code, std::string_view msg, const boost::json::value& data);

 private:
  // The agent row behind the form field token, or the refusal the route chose.
  utils::Row AgentByToken(web::Access::TokenRefusal refusal);
  void AdmitAgent(web::Access::TokenRefusal refusal);
  // The visitor whose visiter_token the form carries; 400 "非法操作" otherwise.
  void AdmitVisiter(int64_t visiter_id);
};

}  // namespace controllers
