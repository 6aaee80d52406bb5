#include "models/businessUser/email_code.h"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>

#include "clients/http/code_mail_limit.h"
#include "clients/http/mail.h"
#include "models/db/db.h"
#include "utils/common.h"
#include "utils/date.h"
#include "utils/encrypt.h"
#include "utils/rate_limit.h"
#include "utils/settings.h"
#include "utils/sync.h"

namespace models::businessUser {
namespace {

using std::chrono::seconds;

// Wrong guesses per stored code (by its id); codes never expire, so neither
// does this count within any sensible time.
utils::SlidingWindow& WrongGuesses() {
  static utils::SlidingWindow w(utils::GetSettings().mail_code_max_wrong, seconds(86400 * 365));
  return w;
}

// Marks the code used; the rows changed, 0 when another request was first.
Result<uint64_t> Void(int64_t id, Handle h = nullptr) {
  DB db;
  if (h) db.Orm(h);
  return db.M("email_code").Where("id", id).Where("status", 1).Update({{"status", "0"}});
}

}  // namespace

std::string RandomCode() {
  // 900000 codes; draws at or above the largest multiple of 900000 that fits in
  // 32 bits are thrown away so that every code is equally likely.
  constexpr uint64_t kSpan = 900000;
  constexpr uint64_t kLimit = (uint64_t{1} << 32) / kSpan * kSpan;
  while (true) {
    uint64_t draw = std::strtoull(utils::RandomHex(4).c_str(), nullptr, 16);
    if (draw < kLimit) return std::to_string(100000 + draw % kSpan);
  }
}

void SendEmailCode(const std::string& email, const std::string& ip) {
  const std::string code = RandomCode();
  if (auto err =
          clients::SendMail(email, "验证码发生通知", "您的验证码为：" + code + " ,请不要告诉他人",
                            clients::MailBody::kText)) {
    SPDLOG_WARN("verification mail not sent: {}", *err);
    return;
  }
  auto stored =
      DB().M("email_code")
          .Insert({{"code", code}, {"email", email}, {"create_time", utils::Now()}, {"ip", ip}});
  if (stored.error) SPDLOG_WARN("verification code not stored: {}", *stored.error);
}

utils::Error RequestEmailCode(const std::string& email, const std::string& ip) {
  if (utils::Empty(email)) return "邮箱不存在";
  if (!utils::IsMailAddress(email)) return "邮箱格式不正确";
  if (!clients::CodeMails().Take(email, ip)) return "发送太频繁，请稍后再试";
  utils::Go(utils::Pool::kOutbound, "verification mail", utils::WhenFull::kDrop,
            [email, ip] { SendEmailCode(email, ip); });
  return std::nullopt;
}

std::pair<int64_t, utils::Error> CheckEmailCode(const std::string& email, const std::string& code) {
  const utils::Error wrong = "验证码不正确";
  // An unreadable code cannot be checked: refused like a wrong one.
  utils::Row row = DB().M("email_code")
                       .Where("email", email)
                       .Where("status", 1)
                       .Order("id", Dir::kDesc)
                       .Find()
                       .value_or_empty();
  if (utils::Empty(code) || row.empty()) return {0, wrong};
  const int64_t id = utils::GetInt(row["id"]);
  const std::string key = std::to_string(id);
  // Six digits fall to guessing unless a code dies after a few misses. The
  // try is counted before the comparison, or many at once would all be
  // compared while the count still allowed each of them.
  if (!WrongGuesses().TryAdd(key)) {
    // A code that cannot be voided must not stay open to more guesses.
    if (auto voided = Void(id); voided.error) return {0, voided.error};
    return {0, wrong};
  }
  if (!utils::ConstantTimeEqual(row["code"], code)) {
    if (WrongGuesses().Full(key))
      if (auto voided = Void(id); voided.error) return {0, voided.error};
    return {0, wrong};
  }
  // The right code was no miss.
  WrongGuesses().Remove(key);
  return {id, std::nullopt};
}

utils::Error SpendEmailCode(int64_t id, Handle h) {
  // Only the request that flips the flag may use the code.
  auto used = Void(id, std::move(h));
  if (used.error) return used.error;
  if (used.value == 0) return "验证码不正确";
  return std::nullopt;
}

utils::Error UseEmailCode(const std::string& email, const std::string& code) {
  auto [id, err] = CheckEmailCode(email, code);
  if (err) return err;
  // A failed write proves nothing about the code: still refused like a wrong one.
  if (SpendEmailCode(id)) return "验证码不正确";
  return std::nullopt;
}

}  // namespace models::businessUser
