#pragma once
// Pictures and files sent in the chat and images of the back office: stored
// under the static directory, one folder per tenant and day.
#include <cstddef>
#include <string>

#include "controllers/app_controller.h"

namespace controllers::chat {

class FileController : public AppController {
 public:
  using AppController::AppController;

  // The directory served at /static/; uploads go to its uploadfile/ (start-up).
  static void SetStaticDir(std::string dir);
  // The largest body an upload may bring: the file's bound plus room for the
  // multipart framing and the small fields beside the file.
  static size_t BodyLimit();

  // Stores the multipart file of the field `filename` (default "file") and
  // answers its public path, name, size and the form's `fields`.
  void Upload();
};

}  // namespace controllers::chat
