// Start-up: configuration, hub, cache, database, routes, logging, banner, then
// the HTTP server until SIGTERM or SIGINT stops it in order.
#include <pthread.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "app/metrics.h"
#include "app/routes.h"
#include "chat/events.h"
#include "controllers/chat/file_controller.h"
#include "hub/hub.h"
#include "hub/remote.h"
#include "models/db/db.h"
#include "utils/cache.h"
#include "utils/config.h"
#include "utils/console.h"
#include "utils/log.h"
#include "utils/settings.h"
#include "utils/sync.h"
#include "web/server.h"
#include "web/static_files.h"
#include "web/upload.h"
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

// ---- the orderly stop --------------------------------------------------------

using Clock = std::chrono::steady_clock;

// How long a page gets to answer the server's close before its connection is
// ended anyway: a healthy one answers at once.
constexpr auto kCloseAnswerWait = std::chrono::seconds(3);

// The server being run; null until it serves.
std::atomic<web::Server*> serving{nullptr};

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The hub's events, the side work and the outbound calls each may queue more
// of the others: they are let run until one whole round passes in which none
// of them finished anything, or until the deadline. True when everything ran.
bool DrainQueues(Clock::time_point deadline) {
  auto finished = [] {
    return chat::HubEventsHandled() + utils::SideWork().Now().finished +
           utils::Outbound().Now().finished;
  };
  for (;;) {
    const uint64_t before = finished();
    if (!chat::DrainHubEvents(deadline)) return false;
    auto side = utils::SideWork().WaitIdleUntil(deadline);
    auto out = utils::Outbound().WaitIdleUntil(deadline);
    if (side.queued + side.running + out.queued + out.running > 0) return false;
    if (finished() == before) return true;
  }
}

// The first SIGTERM or SIGINT: no new connections; requests in flight are
// answered; every WebSocket page is told the server is going away (1001) so it
// reconnects at once; the queued work runs out, all within shutdown_grace_s;
// what is left then is logged. The log is flushed and the process exits 0.
[[noreturn]] void OrderlyStop(int signo) {
  const int64_t grace_s = std::max<int64_t>(0, utils::GetSettings().shutdown_grace_s);
  const auto deadline = Clock::now() + std::chrono::seconds(grace_s);
  const char* name = signo == SIGINT ? "SIGINT" : "SIGTERM";
  SPDLOG_INFO("{}: stopping, waiting at most {} s for the work in hand", name, grace_s);
  utils::Println(std::string(name) + ": stopping (a second signal ends the process at once)");

  web::Server* server = serving.load();
  if (server) server->StopAccepting();
  web::ws::CloseAll();
  const size_t cut = web::ws::AwaitClosed(std::min(deadline, Clock::now() + kCloseAnswerWait));
  if (cut) SPDLOG_WARN("stop: {} WebSocket connection(s) did not answer the close, ended", cut);
  const size_t unanswered = server ? server->WaitForRequests(deadline) : 0;
  // The pages' departures written to the shared presence, then this
  // process's place there given up.
  hub::remote::Stop(deadline);
  const bool drained = DrainQueues(deadline);

  if (unanswered || !drained) {
    auto side = utils::SideWork().Now();
    auto out = utils::Outbound().Now();
    SPDLOG_WARN(
        "stop: after {} s, left undone: {} connection(s) with a request in hand, {} hub "
        "event(s), side work {} queued and {} running, outbound calls {} queued and {} running",
        grace_s, unanswered, hub::Msg.Size(), side.queued, side.running, out.queued, out.running);
  }
  SPDLOG_INFO("stopped");
  utils::Println("stopped");
  if (auto logger = spdlog::default_logger()) logger->flush();
  spdlog::shutdown();
  std::fflush(nullptr);
  // Threads that did not finish in time may still hold locks and objects:
  // no destructors run behind them.
  _exit(0);
}

// Takes SIGTERM and SIGINT for the whole process (they are blocked in every
// other thread): the first starts the orderly stop, a second ends the process
// at once, by that signal.
void WatchStopSignals() {
  std::thread([] {
    const sigset_t set = StopSignals();
    bool stopping = false;
    for (;;) {
      int signo = 0;
      if (sigwait(&set, &signo) != 0) continue;
      if (!stopping) {
        stopping = true;
        std::thread([signo] { OrderlyStop(signo); }).detach();
        continue;
      }
      SPDLOG_WARN("second signal: ending at once");
      if (auto logger = spdlog::default_logger()) logger->flush();
      std::signal(signo, SIG_DFL);
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
      raise(signo);
      _exit(128 + signo);
    }
  }).detach();
}

// HTTPAddr, when set, must be an IP address as it stands: the reader keeps
// whatever follows the "=" (a trailing "# comment" too), and the listener
// would otherwise fail later with a bare "Invalid argument".
bool ListenAddressReadable() {
  const std::string& addr = utils::GetSettings().http_addr;
  if (addr.empty()) return true;
  boost::system::error_code ec;
  boost::asio::ip::make_address(addr, ec);
  if (!ec) return true;
  std::cerr << "HTTPAddr is not an IP address: \"" << addr << "\"" << std::endl;
  return false;
}

// The hub joins the other processes' through Redis when hub_engine says so.
bool StartHubEngine() {
  const utils::Settings& s = utils::GetSettings();
  if (s.hub_engine == "memory") return true;
  if (s.hub_engine != "redis") {
    std::cerr << "hub_engine must be memory or redis, not " << s.hub_engine << std::endl;
    return false;
  }
  auto address = hub::redis::ParseUrl(s.redis_url);
  if (!address) {
    // The URL may hold a password: not repeated here.
    std::cerr << "redis_url is not redis://[[user]:password@]host[:port][/db]" << std::endl;
    return false;
  }
  hub::remote::Options o;
  o.address = *address;
  o.wait = std::chrono::milliseconds(std::max<int64_t>(1, s.redis_wait_ms));
  o.node_ttl = std::chrono::milliseconds(1000 * std::max<int64_t>(1, s.hub_node_ttl_s));
  // Every pool thread and the event task may ask at once.
  o.connections = static_cast<size_t>(
      std::max<int64_t>(1, s.workers + s.sidework_threads + s.outbound_threads + 1));
  return hub::remote::Start(o);
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  // Before any thread exists, so that every thread inherits the mask and only
  // the watcher takes these signals.
  const sigset_t stop_signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  RaiseFileLimit();
  // 1. Configuration, read once into the typed settings.
  try {
    utils::config::Load(argv[0]);
    utils::UseSettings(utils::ReadSettings());
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  if (!ListenAddressReadable()) return 1;
  WatchStopSignals();
  // 2. The hub's tables and event queue exist from here on (static storage).
  // 3. File cache.
  utils::InitCache();
  // 4. The hub's keep-alive.
  hub::wsping(web::Io());
  // 5. Database registration with one ping.
  models::Register();
  // 6. The hub event task; a visitor page that goes away is announced to the agents.
  chat::StartHubEvents();
  if (!StartHubEngine()) return 1;
  // 7. Routes.
  web::Router router;
  // The folders found are put in force, so every room reads the same ones.
  const std::string static_dir = utils::GetSettings().static_dir.empty()
                                     ? Beside(argv[0], "static")
                                     : utils::GetSettings().static_dir;
  const std::string upload_dir = utils::GetSettings().upload_dir.empty()
                                     ? static_dir + "/" + std::string(web::kFolder)
                                     : utils::GetSettings().upload_dir;
  utils::EditSettings([&](utils::Settings& s) {
    s.static_dir = static_dir;
    s.upload_dir = upload_dir;
  });
  app::Init(router, static_dir, upload_dir);
  web::SetPagesDir(static_dir + "/app");
  // 8. The cache once more.
  utils::InitCache();
  // 9. The file logger.
  utils::log::FileSettings log;
  log.filename = utils::GetSettings().logfile;
  utils::log::InstallFileLogger(log);
  // Uploads a process stopped dead in the middle of leave their part files.
  if (size_t n = web::RemoveStaleParts(upload_dir, std::chrono::hours(1)))
    SPDLOG_INFO("removed {} part files of uploads that never finished", n);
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
  // A request never waits for a worker longer than it may wait for the database.
  options.queue_wait_limit = models::DbTimeout();
  options.form_max_bytes = static_cast<size_t>(std::max<int64_t>(0, settings.form_max_bytes));
  options.header_timeout_seconds =
      static_cast<int>(std::clamp<int64_t>(settings.header_timeout_s, 1, 86400));
  options.max_per_ip = static_cast<size_t>(std::max<int64_t>(0, settings.http_max_per_ip));
  web::Server server(router, options);
  server.OnUpgrade("/ws", web::ws::Upgrade);
  app::RegisterMetrics(server);
  try {
    serving = &server;
    server.Run();
  } catch (const std::exception& e) {
    serving = nullptr;
    utils::Println(std::string("http server: ") + e.what());
    SPDLOG_CRITICAL("http server: {}", e.what());
    return 1;
  }
  return 0;
}
