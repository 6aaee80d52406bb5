#pragma once
#include "controllers/app_controller.h"

namespace controllers {

// The chat pages and the public sign-up page. The pages are the front-end
// build's HTML (web-ui/*.html); sign-up's two requests are actions here.
class TalkController : public AppController {
 public:
  using AppController::AppController;
  void Get();       // the visitors' chat window
  void Manager();   // the agents' back office
  void Mobile();    // the mobile agent page
  void Register();  // tenant sign-up: act getcode, reg, else the page

 private:
  void Getcode();  // mails a verification code
  void Reg();      // creates the tenant with its owner account
};

}  // namespace controllers
