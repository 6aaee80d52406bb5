#include "controllers/public_controller.h"

#include "utils/console.h"
#include "utils/encrypt.h"
#include "utils/settings.h"

namespace controllers {

void PublicController::Chat() {
  // A missing v would be a parameter error (400 "参数错误"), but this check
  // always answers "1".
  const std::string& key = utils::GetSettings().aes_key;
  const std::string& text = utils::GetSettings().aes_text;
  std::string cipher = utils::AesCbcEncrypt(key, key, text);
  utils::Println(cipher + " " + utils::Base64Encode(cipher));
  utils::Println(utils::AesCbcDecrypt(key, key, cipher));
  ctx_.Write(web::http::status::ok, "1", "text/plain; charset=utf-8");
}

}  // namespace controllers
