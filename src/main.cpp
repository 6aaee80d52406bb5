// Start-up: configuration, hub, cache, database, routes, logging, banner, then
// the HTTP server until the process is killed.
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include "controllers/chat/file_controller.h"
#include "controllers/ws_controller.h"
#include "hub/hub.h"
#include "models/db/db.h"
#include "pagebase/app_controller.h"
#include "routers/router.h"
#include "utils/cache.h"
#include "utils/config.h"
#include "utils/console.h"
#include "utils/log.h"
#include "utils/settings.h"
#include "web/server.h"
#include "web/ws/session.h"

namespace {

namespace fs = std::filesystem;

// A directory of the program's files: under the working directory when it is
// there, else beside the program.
std::string Beside(const char* argv0, const std::string& name) {
  std::error_code ec;
  if (fs::is_directory(name, ec)) return name;
  fs::path exe = fs::weakly_canonical(fs::path(argv0), ec);
  fs::path p = exe.parent_path() / name;
  return fs::is_directory(p, ec) ? p.string() : name;
}

// Every idle WebSocket holds a descriptor: the soft limit (often 1024) is
// raised to what the hard limit allows.
void RaiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
  rlim_t was = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
    utils::Println("open files: cannot raise the limit above " + std::to_string(was));
}

void PrintBanner() {
  utils::Println("-----------------------信息提示-----------------------");
  utils::Println("请不要关闭该窗口，关闭则停止运行");
  utils::Println("端口可根据您的需要自行更改，可用nginx部署");
  utils::Println("127.0.0.1 必须更改为您的服务器IP或者您部署的域名");
  utils::Println("后台管理和部署请访问 " + utils::GetSettings().managerurl);
  utils::Println("手机端客服接待请访问 " + utils::GetSettings().mobileurl);
  utils::Println("使用中遇到问题请联系您的平台管理员或查阅随附的 README");
  utils::Println("需要托管服务请咨询您的 Velinor 服务提供方");
  utils::Println("------------------------------------------------------");
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  RaiseFileLimit();
  // 1. Configuration, read once into the typed settings.
  try {
    utils::config::Load(argv[0]);
    utils::UseSettings(utils::ReadSettings());
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  // 2. The hub's tables and event queue exist from here on (static storage).
  // 3. File cache.
  utils::InitCache();
  // 4. The hub's keep-alive.
  hub::wsping(web::Io());
  // 5. Database registration with one ping.
  models::Register();
  // 6. The hub event task; a visitor page that goes away is announced to the agents.
  controllers::StartHubEvents();
  // 7. Routes.
  web::Router router;
  const std::string static_dir = Beside(argv[0], "static");
  routers::Init(router, static_dir);
  controllers::chat::FileController::SetStaticDir(static_dir);
  pagebase::SetViewsDir(Beside(argv[0], "views"));
  // 8. The cache once more.
  utils::InitCache();
  // 9. The file logger.
  utils::log::FileSettings log;
  log.filename = utils::GetSettings().logfile;
  utils::log::InstallFileLogger(log);
  // 10. The CORS filter sits in front of routing (web::Router::Serve).
  // 11. Banner.
  PrintBanner();
  // 12. Serve.
  web::ServerOptions options;
  const utils::Settings& settings = utils::GetSettings();
  options.address = settings.http_addr.empty() ? "0.0.0.0" : settings.http_addr;
  options.port = static_cast<unsigned short>(settings.http_port);
  options.io_threads = std::max(1u, std::thread::hardware_concurrency());
  options.workers = static_cast<size_t>(settings.workers);
  options.queue_limit = static_cast<size_t>(std::max<int64_t>(1, settings.request_queue_limit));
  try {
    web::Server server(router, options);
    server.OnUpgrade("/ws", web::ws::Upgrade);
    server.Run();
  } catch (const std::exception& e) {
    utils::Println(std::string("http server: ") + e.what());
    SPDLOG_CRITICAL("http server: {}", e.what());
    return 1;
  }
  return 0;
}
