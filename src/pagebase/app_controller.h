#pragma once
// The page base controller: pages render a template from the views directory and
// answer JSON without waiting for side work.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "controllers/app_controller.h"
#include "web/security_headers.h"

namespace pagebase {

class AppController : public controllers::AppController {
 public:
  using controllers::AppController::AppController;

  std::string TplNames;      // MODULE_NAME/CONTROLLER_NAME/ACTION_NAME.html
  boost::json::object Data;  // the page's view data

  // The three names, then the template name and the view data built from them
  // (run by the API base's Prepare, like every preparation).
  void Inits(const std::string& module = "") override;
  // Writes the envelope at once (pages never wait for side work) and ends the action.
  [[noreturn]] void Outjson(int code, std::string_view msg,
                            const boost::json::value& data = nullptr);
  // Answers the template views/<name> as an HTML page under the pages' policy
  // (web::PagePolicy): only the visitor's window is for other sites to frame.
  void Render(const std::string& name, web::Framing framing = web::Framing::kNobody);
};

// The directory templates are read from (views under the working directory, else
// beside the program).
void SetViewsDir(std::string dir);

}  // namespace pagebase
