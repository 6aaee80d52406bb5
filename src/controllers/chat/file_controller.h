#pragma once
// Pictures and files sent in the chat and images of the back office: stored
// under the static directory, one folder per tenant and day.
#include <cstddef>
#include <string>

#include "controllers/app_controller.h"
#include "web/router.h"

namespace controllers::chat {

class FileController : public AppController {
 public:
  using AppController::AppController;

  // How the route reads an upload's body: up to the file's bound plus room
  // for the multipart framing and the small fields beside the file; the file
  // goes to disk as it arrives; the body is set aside against its client's
  // daily allowance before it is read.
  static web::BodyRule Body();

  // Stores the multipart file of the field `filename` (default "file") and
  // answers its public path, name, size and the form's `fields`.
  void Upload();

 private:
  // 429, "今日上传已达上限，请明天再试": the client address or the tenant has
  // stored its daily allowance (upload_quota_mb_per_day).
  [[noreturn]] void QuotaSpent();
};

}  // namespace controllers::chat
