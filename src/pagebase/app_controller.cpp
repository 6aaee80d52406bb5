/*
 * Builds the page controller's template name and view data from the module, controller and action
 * names. Outjson answers JSON and ends the action by throwing web::Halt. Render serves templates
 * read from a views directory that can be changed at startup.
 */
#include "pagebase/app_controller.h"

#include <spdlog/spdlog.h>

#include "web/static_files.h"

namespace pagebase {
namespace {
// A relative path, so it resolves against the working directory until SetViewsDir replaces it.
// Every Render reads it.
std::string views_dir = "views";
}

void SetViewsDir(std::string dir) {
  views_dir = std::move(dir);
}

void AppController::Inits(const std::string& module) {
  controllers::AppController::Inits(module);
  // For example, module "home", controller "index" and action "test" give "home/index/test.html".
  TplNames = MODULE_NAME + "/" + CONTROLLER_NAME + "/" + ACTION_NAME + ".html";
  boost::json::object names{{"CONTROLLER_NAME", CONTROLLER_NAME},
                            {"ACTION_NAME", ACTION_NAME},
                            {"MODULE_NAME", MODULE_NAME}};
  // Data gets the three names at top level and, after this copy, again nested under URLPARAM
  // through the move below.
  Data = names;
  Data["URLPARAM"] = std::move(names);
}

void AppController::Outjson(int code, std::string_view msg, const boost::json::value& data) {
  WriteEnvelope(code, msg, data);
  // Halt unwinds out of the action, so no code after an Outjson call runs.
  throw web::Halt{};
}

void AppController::Render(const std::string& name, web::Framing framing) {
  std::string body;
  if (!web::ReadFile(views_dir + "/" + name, body)) {
    SPDLOG_ERROR("template {} cannot be read", name);
    return;  // no answer written: the request ends with the error page
  }
  // The policy headers are set only after the template was read, so a failed read writes nothing
  // at all.
  web::SetPagePolicy(ctx_, framing);
  ctx_.Write(web::http::status::ok, std::move(body), "text/html; charset=utf-8");
}

}  // namespace pagebase
