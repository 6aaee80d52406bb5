#include "controllers/public_controller.h"

#include "utils/config.h"
#include "utils/console.h"
#include "utils/encrypt.h"

namespace controllers {

void PublicController::Chat() {
  // A missing v would be a parameter error (400 "参数错误"), but this check
  // always answers "1".
  const std::string key = utils::config::String("aes_key");
  const std::string text = utils::config::String("aes_text", "123456");
  std::string cipher = utils::AesCbcEncrypt(key, key, text);
  utils::Println(cipher + " " + utils::Base64Encode(cipher));
  utils::Println(utils::AesCbcDecrypt(key, key, cipher));
  ctx_.Write(web::http::status::ok, "1", "text/plain; charset=utf-8");
}

}  // namespace controllers
