#include "models/business/business.h"

#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include "models/businessUser/business_user.h"
#include "models/businessUser/email_code.h"
#include "models/businessUser/password.h"
#include "models/chatLeavemsg/msgtpl.h"
#include "models/db/db.h"
#include "utils/common.h"
#include "utils/date.h"
#include "utils/rate_limit.h"
#include "utils/settings.h"
#include "utils/utf8.h"

namespace models::business {
namespace {

bool IsSignUpEmail(const std::string& s) {
  static const RE2 re(
      R"(^[\w!#$%&'*+/=?^_`{|}~-]+(?:\.[\w!#$%&'*+/=?^_`{|}~-]+)*@(?:[\w](?:[\w-]*[\w])?\.)+[a-zA-Z0-9](?:[\w-]*[\w])?$)");
  return RE2::FullMatch(s, re);
}

size_t CountChars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += utils::utf8::Decode(s, i).size) ++n;
  return n;
}

// Each sign-up hashes a password (64 MiB for a while) and writes four rows:
// one client address gets only so many.
utils::SlidingWindow& SignUpsPerClient() {
  static utils::SlidingWindow w(utils::GetSettings().signups_per_ip_hour, std::chrono::hours(1));
  return w;
}

// Ends a failed sign-up: nothing of it stays behind.
utils::Error Abort(Handle& h, utils::Error err) {
  // A rollback that fails closes the connection, which rolls back as well.
  if (auto e = h->Rollback()) SPDLOG_WARN("sign-up rollback: {}", *e);
  return err;
}

}  // namespace

utils::Error CheckSignUp(const utils::Row& form) {
  auto field = [&](const char* key) {
    auto it = form.find(key);
    return it == form.end() ? std::string() : it->second;
  };
  if (!IsSignUpEmail(field("username"))) return "邮箱格式不正确";
  if (utils::Trim(field("business_name")).empty()) return "名称不能为空";
  if (CountChars(field("password")) < 6) return "密码字符不能低于6位";
  return std::nullopt;
}

utils::Error SignUp(utils::Row form, int64_t code_id) {
  const std::string now = utils::Now();
  const std::string ip = form["ip"];
  if (!SignUpsPerClient().TryAdd(ip)) return "注册太频繁，请稍后再试";
  // Hashed before the transaction: it takes a while and holds no lock.
  const std::optional<std::string> password_hash =
      models::businessUser::HashPassword(form["password"]);
  if (!password_hash) {
    // Nothing was made: the turn goes back.
    SignUpsPerClient().Remove(ip);
    return models::businessUser::kPasswordBusy;
  }
  form.erase("password");
  // What the platform grants or counts is never taken from the sign-up form:
  // a new tenant starts enabled, unauthenticated, with the default quota.
  for (const char* granted : {"id", "status", "authentication", "yes_chat", "max_chat"})
    form.erase(granted);
  form["create_time"] = now;
  form["category_id"] = "229";
  if (utils::Empty(form["logo"])) form["logo"] = businessUser::kDefaultHeadimg;

  utils::Error err;
  Handle h = Acquire(&err);
  if (!h) return err;
  if (auto e = h->Begin()) return e;

  auto [business_id, e1] = DB().Orm(h).M("business").Insert(form);
  if (e1) return Abort(h, e1);
  const std::string tenant = std::to_string(business_id);

  utils::Row owner{{"is_supper", "1"},
                   {"username", form["username"]},
                   {"email", form["username"]},
                   {"nickname", form["business_name"]},
                   {"headimg", form["logo"]},
                   {"business_id", tenant},
                   {"password", *password_hash},
                   {"create_time", now},
                   {"last_login_ip", form["ip"]},
                   {"last_login_time", utils::Now()}};
  if (auto [id, e2] = DB().Orm(h).M("business_user").Insert(owner); e2) {
    // A sign-up with the same name that committed first.
    if (businessUser::IsDuplicateLoginName(e2)) return Abort(h, "该邮箱账号已注册使用");
    return Abort(h, e2);
  }

  utils::Row chat{{"business_id", tenant},
                  {"web_title", form["business_name"] + "网页客服配置"},
                  {"company", form["business_name"]},
                  {"company_logo", form["logo"]},
                  {"unline_email", owner["email"]},
                  {"welcome", "您好！请问我有什么可以帮助您的。"},
                  {"create_time", now}};
  if (auto [id, e3] = DB().Orm(h).M("business_chat").Insert(chat); e3) return Abort(h, e3);

  // Its visitors can leave a message from the first minute.
  if (auto e = chatLeavemsg::AddDefaultForm(h, tenant, now)) return Abort(h, e);

  // A tenant without its first category can still work; it adds one itself.
  if (auto [id, e4] =
          DB().Orm(h)
              .M("business_knowledgecate")
              .Insert({{"business_id", tenant}, {"title", "默认分类"}, {"create_time", now}});
      e4)
    SPDLOG_WARN("tenant {} signed up without its first category: {}", tenant, *e4);
  // Last, so that a sign-up that lost the race for the name is told so rather
  // than about the code; and with the rest, so that a failed sign-up keeps it.
  if (auto e = businessUser::SpendEmailCode(code_id, h)) return Abort(h, e);
  if (auto e = h->Commit()) return Abort(h, e);
  return std::nullopt;
}

// The reads below answer "none" when the database fails, as their callers
// expect of a tenant-level read (see business.h).
utils::Row GetInfo(const std::string& business_id) {
  return DB().M("business").Where("id", business_id).Find().value_or_empty();
}

utils::Row GetSet(const std::string& business_id) {
  return DB().M("business_set").Where("business_id", business_id).Find().value_or_empty();
}

std::string ActiveChatId(const std::string& business_id) {
  return DB()
      .M("business_chat")
      .Where("business_id", business_id)
      .Where("status", 1)
      .GetField("id")
      .value_or_empty();
}

bool IpAllowed(const std::string& business_id, const std::string& ip) {
  utils::Row set = GetSet(business_id);
  if (utils::GetInt(set["ips_start"]) != 1 || utils::Empty(set["ips"])) return true;
  std::string_view ips = set["ips"];
  while (true) {
    size_t comma = ips.find(',');
    if (ips.substr(0, comma) == ip) return true;
    if (comma == std::string_view::npos) return false;
    ips.remove_prefix(comma + 1);
  }
}

}  // namespace models::business
