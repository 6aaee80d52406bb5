#include "controllers/home/index_controller.h"

#include "clients/ip/ip.h"
#include "utils/console.h"
#include "utils/func.h"

namespace controllers::home {
namespace {

// A public resolver's address: stable, and known to every geolocation source.
constexpr const char* kSampleAddress = "114.114.114.114";

}  // namespace

void IndexController::Index() {
  ctx_.Write(web::http::status::ok, "index", "text/plain; charset=utf-8");
}

void IndexController::Test() {
  auto info = clients::ip::GetIpInfo(kSampleAddress);
  const std::string detail =
      info.detail.IsText() ? info.detail.AsText() : utils::JsonEncode(info.detail);
  utils::Println(info.province + " " + info.city + " " + detail);
}

}  // namespace controllers::home
