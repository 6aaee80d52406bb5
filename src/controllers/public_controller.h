#pragma once
#include "web/controller.h"

namespace controllers {

// Outside every area: no Prepare runs.
class PublicController : public web::Controller {
 public:
  using web::Controller::Controller;
  // Prints an AES-128-CBC round trip of a fixed text and answers "1".
  void Chat();
};

}  // namespace controllers
