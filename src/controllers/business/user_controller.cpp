#include "controllers/business/user_controller.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <string_view>
#include <vector>

#include "chat/conversation.h"
#include "chat/presence.h"
#include "models/business/business.h"
#include "models/businessUser/business_user.h"
#include "models/businessUser/email_code.h"
#include "models/businessUser/password.h"
#include "models/chatVisiter/chat_visiter.h"
#include "utils/common.h"
#include "utils/date.h"
#include "utils/encrypt.h"
#include "utils/func.h"
#include "utils/json.h"
#include "utils/paging.h"
#include "utils/rate_limit.h"
#include "utils/settings.h"
#include "utils/sync.h"

namespace controllers::business {
namespace {

namespace businessUser = models::businessUser;
namespace chatVisiter = models::chatVisiter;
namespace tenant = models::business;

constexpr const char* kTooManyFailures = "登录失败次数过多，请稍后再试";
// The longest a user name's slow-down makes a try wait.
constexpr std::chrono::seconds kMaxNameDelay{60};
// Marks a browser that logged in under a name before (see DeviceMark).
constexpr std::string_view kDeviceCookie = "velinor_device";
constexpr int64_t kDeviceCookieDays = 365;

// Failed log-ins within a window. A user name from one client address, and a
// client address over all names (a larger number: an office shares one),
// past their limits are refused for the window: whoever guesses locks out
// only itself. A user name alone (guessed from everywhere) is only slowed
// down, and never for a client that has logged in under it before, so nobody
// can keep its owner out.
struct LoginLimits {
  utils::SlidingWindow by_client;
  utils::SlidingWindow by_name_and_client;
  utils::Backoff by_name;

  explicit LoginLimits(const utils::Settings& s)
      : by_client(s.login_fail_ip_limit, std::chrono::seconds(s.login_fail_window_s)),
        by_name_and_client(s.login_fail_limit, std::chrono::seconds(s.login_fail_window_s)),
        by_name(s.login_fail_limit, std::chrono::seconds(s.login_fail_window_s), kMaxNameDelay) {}
};

LoginLimits& Limits() {
  static LoginLimits limits(utils::GetSettings());
  return limits;
}

// One try at a password for a user name from a client address, counted before
// the password is compared, so that tries at the same moment never get past
// the limit together. A try that proves nothing about the password (a busy
// answer, the right password) is taken back.
class PasswordTry {
 public:
  PasswordTry(const std::string& username, const std::string& ip)
      : client_(ip), pair_(utils::Lower(username) + "\n" + ip) {
    if (!Limits().by_client.TryAdd(client_)) return;
    if (!Limits().by_name_and_client.TryAdd(pair_)) {
      Limits().by_client.Remove(client_);
      return;
    }
    counted_ = true;
  }
  bool Admitted() const { return counted_; }
  // Not a guess after all.
  void TakeBack() {
    if (!counted_) return;
    counted_ = false;
    Limits().by_client.Remove(client_);
    Limits().by_name_and_client.Remove(pair_);
  }
  // The right password: this client's misses under the name are forgiven.
  void Succeeded() {
    TakeBack();
    Limits().by_name_and_client.Clear(pair_);
  }

 private:
  const std::string client_;
  const std::string pair_;
  bool counted_ = false;
};

// What a browser that logged in under a name keeps in a cookie: it cannot be
// made without the server's secret, and shows nothing but itself. Empty
// without a secret (then only the address vouches).
std::string DeviceMark(const std::string& username) {
  const std::string& secret = utils::GetSettings().secret_key;
  if (secret.empty()) return "";
  return utils::HmacSha256Hex(secret, "log-in device\n" + utils::Lower(username));
}

// The value of one cookie of a Cookie header ("a=1; b=2"); empty when absent.
std::string CookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const size_t end = std::min(header.find(';'), header.size());
    std::string_view pair = header.substr(0, end);
    header.remove_prefix(std::min(end + 1, header.size()));
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=')
      return std::string(pair.substr(name.size() + 1));
  }
  return "";
}

// Has this client logged in under the name before: a browser with the
// cookie, or any client at an address the name logged in from?
bool KnownClient(const std::string& username, const std::string& ip,
                 const std::string& cookie_header) {
  const std::string mark = DeviceMark(username);
  if (!mark.empty() && utils::ConstantTimeEqual(CookieValue(cookie_header, kDeviceCookie), mark))
    return true;
  return businessUser::LoggedInFrom(username, ip);
}

}  // namespace

boost::json::object PublicAgentRow(utils::Row row) {
  row.erase("password");
  return utils::ToJson(row).as_object();
}

// ---------------------------------------------------------------------------
// Tenant sign-up

void UserController::Addbusiness() {
  Outjson(400, "暂不开通自己添加");
}

void UserController::Emailcode() {
  if (auto err = businessUser::RequestEmailCode(GetString("email"), ctx_.client_ip))
    Outjson(400, *err);
  Outjson(200, "发送成功，请登录邮箱查看");
}

// ---------------------------------------------------------------------------
// Sessions

void UserController::Login() {
  // 1. Guessing stops for a while after too many misses.
  const std::string username = GetString("username");
  const std::string password = GetString("password");
  const std::string ip = ctx_.client_ip;
  PasswordTry attempt(username, ip);
  if (!attempt.Admitted()) Outjson(400, kTooManyFailures);
  // A name guessed from many places makes everybody wait, except those it
  // has logged in from: the answer says how long, nobody sleeps on a worker.
  // The column ignores case, so must the count.
  const std::string name_key = utils::Lower(username);
  if (const int64_t wait = Limits().by_name.TryTake(name_key);
      wait > 0 && !KnownClient(username, ip, ctx_.Header(web::http::field::cookie))) {
    attempt.TakeBack();
    Outjson(400, kTooManyFailures, boost::json::object{{"wait", wait}});
  }

  // 2. Name and password.
  auto [row, err] = businessUser::UserPwd(username, password);
  if (err) {
    // A check that found no turn proves nothing about the password.
    const bool guessed = row.empty() && !username.empty() && !password.empty() &&
                         *err != businessUser::kPasswordBusy;
    if (guessed)
      Limits().by_name.Fail(name_key);
    else
      attempt.TakeBack();
    Outjson(400, *err);
  }
  attempt.Succeeded();

  // 3. The tenant's address allow-list.
  if (!tenant::IpAllowed(row["business_id"], ip)) Outjson(400, "您的IP:" + ip + " 不能登录该系统");

  const std::string token = utils::RandomHex(businessUser::kTokenBytes);
  utils::Row session = businessUser::StartedSession(token);
  session.insert({{"online", "1"}, {"last_login_ip", ip}, {"last_login_time", utils::Now()}});
  if (std::string device_id = GetString("device_id"); !device_id.empty())
    session["device_id"] = device_id;
  // Older hashes (plain MD5) are replaced while the password is at hand; when
  // hashing is busy, at a later log-in.
  if (businessUser::PasswordNeedsRehash(row["password"])) {
    if (auto hash = businessUser::HashPassword(password)) session["password"] = *hash;
  }
  row["business_chat_id"] = tenant::ActiveChatId(row["business_id"]);
  // A session that was not stored is no log-in: the old token must not come back as new.
  if (auto failed = businessUser::UpdateSession(utils::GetInt(row["id"]), session))
    Outjson(400, *failed);
  row["token"] = token;
  // This browser may log in under the name while the name is being slowed down.
  if (const std::string mark = DeviceMark(username); !mark.empty())
    ctx_.res.set(web::http::field::set_cookie,
                 std::string(kDeviceCookie) + "=" + mark + "; Path=/business/user/login; Max-Age=" +
                     std::to_string(kDeviceCookieDays * 86400) + "; HttpOnly; SameSite=Strict");

  if (std::string client_id = GetString("client_id"); !client_id.empty()) {
    // A connection that belongs to somebody else is simply not taken over.
    // Binding never waits: with the pool full, this worker binds.
    utils::Go(utils::Pool::kSideWork, "log-in binding", utils::WhenFull::kRunHere,
              [client_id, id = utils::GetInt(utils::Field(row, "id"))] {
                static_cast<void>(chat::BindAgentPage(client_id, id, false));
              });
  }
  // With the pool full, this worker writes the log line rather than lose it.
  utils::Go(utils::Pool::kSideWork, "log-in log", utils::WhenFull::kRunHere, [row, ip] {
    if (auto err = businessUser::AddLoginLog(row, ip))
      SPDLOG_WARN("log-in of agent {} not logged: {}", row.at("id"), *err);
  });
  Outjson(200, "登录成功", PublicAgentRow(row));
}

void UserController::Logout() {
  const int64_t id = caller_.agent_id;
  // Before the answer: once it says so, the old token no longer works.
  if (businessUser::UpdateSession(id, businessUser::EndedSession())) Outjson(400, "退出失败");
  // With the pool full, this worker closes the pages itself.
  utils::Go(
      utils::Pool::kSideWork, "log-out", utils::WhenFull::kRunHere,
      [id] { chat::CloseAgentPages(id); }, ctx_.sidework);
  Outjson(200, "退出成功");
}

void UserController::Bindws() {
  if (GetInt("my_type") == 1)
    BindAgentPage(GetString("client_id"));
  else
    BindVisiterPage(GetString("client_id"));
}

void UserController::CheckConnection(const std::string& client_id, bool bound_to_other) {
  if (client_id.empty()) Outjson(400, "网络ID不存在");
  if (!chat::PageLive(client_id)) Outjson(400, "网络已掉线");
  if (bound_to_other) Outjson(400, kIllegal);
}

void UserController::BindAgentPage(const std::string& client_id) {
  const int64_t id = caller_.agent_id;
  const utils::Row& row = caller_.agent;
  CheckConnection(client_id, chat::PageOfOther(client_id, id));
  // A busy agent keeps its page unbound, so nobody is assigned to it; it is
  // the page the agent works from all the same.
  const bool busy = utils::Field(row, "online") != "1";
  if (auto e = chat::BindAgentPage(client_id, id, busy)) Outjson(400, *e);
  if (businessUser::UpdateSession(id, {{"client_id", client_id}})) Outjson(400, "绑定失败");
  const int64_t unread = chatVisiter::GetUnreadSum(caller_.business_id, std::to_string(id));
  Outjson(200, "绑定成功", boost::json::object{{"unread", unread}});
}

void UserController::BindVisiterPage(const std::string& client_id) {
  const int64_t visiter_id = caller_.visiter_id;
  CheckConnection(client_id, chat::PageOfOtherVisiter(client_id, visiter_id));
  if (auto e = chat::BindVisiterPage(client_id, visiter_id)) Outjson(400, *e);
  chat::Arrived(std::to_string(visiter_id), client_id);
  Outjson(200, "绑定成功", boost::json::object{});
}

void UserController::Transonline() {
  const utils::Row& caller = caller_.agent;
  const std::string stored = utils::Field(caller, "online");
  if (ctx_.req.method() != web::http::verb::post)
    Outjson(200, "切换成功", boost::json::object{{"online", stored}});

  const bool going_busy = stored == "1";
  if (!going_busy && !chat::PageLive(utils::Field(caller, "client_id")))
    Outjson(400, "当前网络不在线，请刷新重新操作", boost::json::object{{"online", "0"}});
  const std::string online(going_busy ? "0" : "1");
  if (auto err = businessUser::UpdateSession(caller_.agent_id, {{"online", online}}))
    Outjson(400, *err);
  Outjson(200, "切换成功", boost::json::object{{"online", online}});
}

void UserController::Choosecustomer() {
  const std::string visiter_id = std::to_string(GetInt("visiter_id"));
  // Only the tenant's own visitors can be handed over.
  RequireOwnTenant(utils::Field(chatVisiter::GetInfo(visiter_id), "business_id"));
  const chat::Outcome handed = chat::HandOver({.business_id = caller_.business_id,
                                               .visiter_id = utils::GetInt(visiter_id),
                                               .agent_id = GetInt("business_user_id"),
                                               .from = &caller_.agent},
                                              ctx_.sidework);
  Outjson(handed.code, handed.shown);
}

// ---------------------------------------------------------------------------
// Accounts

void UserController::Lists() {
  const utils::PageWindow paging = utils::Paging(GetInt("page", 1), GetInt("limit", 10));
  const int64_t user_type = GetInt("user_type", 1);
  const utils::Row filters{{"nickname", GetString("nickname")},
                           {"username", GetString("username")},
                           {"status", GetString("status")}};
  auto [rows, count] = businessUser::Lists(caller_.business_id, user_type, filters, paging);
  for (auto& row : rows) {
    // Online means taking visitors and reachable right now.
    bool reachable = utils::Field(row, "online") == "1" &&
                     chat::AgentLive(utils::GetInt(utils::Field(row, "id")));
    row["online"] = std::string(reachable ? "1" : "0");
    row.erase("password");
    row.erase("token");
  }
  Outjson(200, "获取成功", boost::json::object{{"list", utils::ToJson(rows)}, {"count", count}});
}

void UserController::Getuserinfo() {
  utils::Row row = caller_.agent;
  row["business_chat_id"] = tenant::ActiveChatId(caller_.business_id);
  Outjson(200, "获取成功", PublicAgentRow(std::move(row)));
}

namespace {

// What an agent may change on its own row: its log-in, its profile, its device.
constexpr std::string_view kOwnColumns[] = {"username", "password",  "nickname",   "headimg",
                                            "email",    "device_id", "device_push"};
// What the owner may change on another agent of its tenant: the same, and
// whether the account is enabled and what kind it is.
constexpr std::string_view kManagedColumns[] = {"username",    "password", "nickname",
                                                "headimg",     "email",    "device_id",
                                                "device_push", "status",   "user_type"};
// What the owner gives for a new agent or robot entry: what it could later
// change on it, with the repeated password and the e-mail code.
constexpr std::string_view kNewAgentFields[] = {"username",  "password",   "nickname",    "headimg",
                                                "email",     "device_id",  "device_push", "status",
                                                "user_type", "repassword", "code"};

}  // namespace

void UserController::Updateuserinfo() {
  // 1. The row: the caller's own, or another agent of the tenant for its owner.
  int64_t target = GetInt("id", 0);
  if (target == 0) target = caller_.agent_id;
  const bool own = target == caller_.agent_id;
  if (!own && !caller_.IsOwner()) Outjson(400, kIllegal);

  // 2. Only what this caller may write on that row; the row stays in the tenant.
  utils::Row asked = utils::Inputs(ctx_.form);
  asked.erase("token");
  asked.erase("id");
  const utils::Row fields =
      own ? utils::Pick(asked, kOwnColumns) : utils::Pick(asked, kManagedColumns);
  // What the caller may not write is left out like keys that name no column:
  // a form of nothing else changes nothing.
  if (fields.empty() && !asked.empty()) Outjson(200, "更新成功");
  // 3. A token alone does not change one's own password: whoever holds it
  // must know the present one too.
  if (own && !utils::Empty(utils::Field(fields, "password"))) CheckOwnPassword();
  bool session_ended = false;
  if (auto err = businessUser::Updateinfo(target, fields, caller_.business_id, &session_ended))
    Outjson(400, *err);
  if (session_ended) ClosePages(target);
  Outjson(200, "更新成功");
}

void UserController::CheckOwnPassword() {
  // Counted like a log-in, or a stolen token could guess the password here.
  const std::string& username = utils::Field(caller_.agent, "username");
  PasswordTry attempt(username, ctx_.client_ip);
  if (!attempt.Admitted()) Outjson(400, kTooManyFailures);
  switch (businessUser::VerifyPassword(GetString("oldpassword"),
                                       utils::Field(caller_.agent, "password"))) {
    case businessUser::PasswordCheck::kMatch:
      attempt.Succeeded();
      return;
    case businessUser::PasswordCheck::kMismatch:
      Outjson(400, "原密码不正确");
    case businessUser::PasswordCheck::kBusy:
      attempt.TakeBack();
      Outjson(400, businessUser::kPasswordBusy);
  }
}

void UserController::ClosePages(int64_t agent_id) {
  // A page bound under the old session would still be pushed visitors: closed
  // like at log-out, and its reconnection meets the ended token.
  utils::Go(
      utils::Pool::kSideWork, "pages of an ended session", utils::WhenFull::kRunHere,
      [agent_id] { chat::CloseAgentPages(agent_id); }, ctx_.sidework);
}

void UserController::Deluserinfo() {
  std::vector<int64_t> deleted;
  if (auto err = businessUser::Delinfo(GetString("ids"), caller_.business_id, &deleted))
    Outjson(400, *err);
  for (int64_t id : deleted) ClosePages(id);
  Outjson(200, "删除成功");
}

void UserController::Adduserinfo() {
  utils::Row fields = utils::Pick(utils::Inputs(ctx_.form), kNewAgentFields);
  fields["business_id"] = caller_.business_id;
  // Reads through a copy: an absent user_type must stay absent (default 1).
  const utils::Row form = fields;
  auto field = [&form](const char* key) { return utils::Field(form, key); };
  if (field("user_type") != "3") {
    if (field("password") != field("repassword")) Outjson(400, "重复密码不正确");
    if (utils::Empty(field("code"))) Outjson(400, "验证码不能为空");
    fields["email"] = field("username");
  }
  fields["ip"] = ctx_.client_ip;
  if (auto err = businessUser::Addinfo(fields)) Outjson(400, *err);
  Outjson(200, "添加成功");
}

void UserController::Getbusinessinfo() {
  utils::Row row = tenant::GetInfo(GetBusinessId());
  // Anyone may name a tenant: where it signed up from is nobody's business.
  row.erase("ip");
  Outjson(200, "获取成功", utils::ToJson(row));
}

}  // namespace controllers::business
