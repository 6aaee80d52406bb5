#pragma once
#include "pagebase/app_controller.h"

namespace controllers {

// The chat pages and the public sign-up page.
class TalkController : public pagebase::AppController {
 public:
  using pagebase::AppController::AppController;
  void Get();       // the visitors' chat window
  void Manager();   // the agents' back office
  void Mobile();    // the mobile agent page
  void Register();  // tenant sign-up: act getcode, reg, else the page

 private:
  void Getcode();  // mails a verification code
  void Reg();      // creates the tenant with its owner account
};

}  // namespace controllers
