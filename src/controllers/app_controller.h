#pragma once
// The API base controller: every area controller derives from it.
#include <boost/json/value.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "models/db/db.h"
#include "utils/value.h"
#include "web/controller.h"

namespace controllers {

class AppController : public web::Controller {
 public:
  using web::Controller::Controller;

  std::string CONTROLLER_NAME;  // "message" for MessageController
  std::string ACTION_NAME;      // the action in lower case
  std::string MODULE_NAME;      // the area

  void Prepare() override { Inits(); }

  // Sets the three names; module "" takes the first path segment, else "home".
  void Inits(const std::string& module = "");
  // A site URL built from the current area, controller and action.
  std::string Urls(const std::string& url, const utils::Value& params = utils::Value());

  // Writes the JSON envelope {"code","data","msg"} and ends the action. Waits first
  // for the side work this request registered. A failure caused by a database
  // outage (a connection-level error text, or any failure answer after this
  // action met one) is logged in full and answered 400 "服务繁忙，请稍后再试".
  [[noreturn]] void Outjson(int code, std::string_view msg,
                            const boost::json::value& data = nullptr);

  // The form field business_id; ends the action with 400 when it is empty.
  std::string GetBusinessId();
  // The agent behind the form field token; ends the action with 300 when there is
  // no token or no agent holds it.
  int64_t GetBusinessUserIdByToken();

 protected:
  // Connection-level database failures this thread had met when the action began.
  const uint64_t db_failures_before_ = models::ConnectionFailuresOnThisThread();

  // The envelope text, compact in "prod" (or no run mode), indented otherwise.
  static std::string Envelope(int code, std::string_view msg, const boost::json::value& data);
  void WriteEnvelope(int code, std::string_view msg, const boost::json::value& data);
};

}  // namespace controllers
