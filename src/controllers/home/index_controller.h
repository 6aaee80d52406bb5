#pragma once
#include "controllers/app_controller.h"

namespace controllers::home {

class IndexController : public AppController {
 public:
  using AppController::AppController;
  // Answers the plain text "index" (the server is up).
  void Index();
  // Geolocates one fixed sample address and prints province, city and the raw
  // detail on the console: a check of the IP sources on a live server. It writes
  // no answer, so the request ends in the framework's error answer.
  void Test();
};

}  // namespace controllers::home
