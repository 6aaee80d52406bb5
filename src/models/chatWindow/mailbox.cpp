/*
 * Confirms the offline-message mailbox of a chat configuration by a mailed code.
 * RequestMailboxCode checks the address, takes a send from the shared rate limit, upserts one row
 * per configuration holding the code's digest, then mails the code on the outbound pool.
 * ConfirmMailbox counts wrong guesses against that row and, on the right code, marks the address
 * confirmed and clears the digest. A row confirms only the address it names, so changing
 * unline_email leaves the mailbox unconfirmed until a new code is used.
 */
#include "models/chatWindow/mailbox.h"

#include <spdlog/spdlog.h>

#include <map>
#include <vector>

#include "clients/http/code_mail_limit.h"
#include "clients/http/mail.h"
#include "models/db/db.h"
#include "utils/common.h"
#include "utils/date.h"
#include "utils/encrypt.h"
#include "utils/settings.h"
#include "utils/sync.h"

namespace models::chatWindow {
namespace {

constexpr const char* kTable = "business_chat_mailbox";
constexpr size_t kCodeBytes = 6;
constexpr const char* kWrongCode = "验证码不正确";
constexpr const char* kTooOften = "发送太频繁，请稍后再试";

// Codes are kept as digests, so that neither the dev-mode SQL printer nor a
// copy of the database shows one that still works.
std::string Digest(const std::string& code) {
  return utils::HmacSha256Hex("velinor offline mailbox", code);
}

// GetInt normalises the id, so a config carrying "07" looks up business_chat_id "7".
std::string ConfigId(const utils::Row& config) {
  return std::to_string(utils::GetInt(utils::Field(config, "id")));
}

Result<utils::Row> MailboxOf(const utils::Row& config) {
  return DB().M(kTable).Where("business_chat_id", ConfigId(config)).Find();
}

// Does the mailbox row confirm this very address?
bool Confirms(const utils::Row& mailbox, const std::string& email) {
  // Both tests are needed: a confirmed row for an old address confirms nothing once unline_email
  // changes.
  return !email.empty() && utils::Field(mailbox, "confirmed") == "1" &&
         utils::Field(mailbox, "email") == email;
}

void SendCode(const std::string& email, const std::string& code) {
  // Nothing of the requester's own making goes into this mail.
  const std::string body =
      "您的离线消息邮箱确认码为：" + code +
      " 。客服平台的管理员在后台填入此确认码之后，访客在无客服在线时发来的消息"
      "才会发送到本邮箱。如果您不知道此事，请忽略本邮件，本邮箱不会收到离线消息。";
  if (auto err = clients::SendMail(email, "离线消息邮箱确认", body, clients::MailBody::kText))
    SPDLOG_WARN("offline mailbox confirmation not sent: {}", *err);
}

// Voids the pending code (only if it is still the one read).
utils::Error Void(const utils::Row& mailbox) {
  // Matching on the digest read earlier leaves in place any code that another request issued
  // meanwhile.
  return DB()
      .M(kTable)
      .Where("id", utils::Field(mailbox, "id"))
      .Where("code_digest", utils::Field(mailbox, "code_digest"))
      .Update({{"code_digest", ""}})
      .error;
}

}  // namespace

std::string NewMailboxCode() {
  return utils::RandomHex(kCodeBytes);
}

bool IsMailboxCode(const std::string& code) {
  return utils::IsRandomHex(code, kCodeBytes);
}

Result<std::string> ConfirmedMailbox(const utils::Row& config) {
  const std::string email = utils::Field(config, "unline_email");
  // No address means no mailbox and no error, only an empty string.
  if (email.empty()) return {};
  auto mailbox = MailboxOf(config);
  if (mailbox.error) return {"", std::move(mailbox.error)};
  return {Confirms(mailbox.value, email) ? email : "", std::nullopt};
}

utils::Error AddMailboxStates(utils::Rows& configs) {
  std::vector<std::string> ids;
  for (const auto& config : configs)
    if (config.count("unline_email")) ids.push_back(ConfigId(config));
  if (ids.empty()) return std::nullopt;
  auto rows = DB().M(kTable).Where(Cond::In("business_chat_id", ids)).Select();
  if (rows.error) return rows.error;
  std::map<std::string, const utils::Row*> by_config;
  // The pointers point into rows.value, which lives until the function returns.
  for (const auto& row : rows.value) by_config[utils::Field(row, "business_chat_id")] = &row;
  for (auto& config : configs) {
    auto email = config.find("unline_email");
    if (email == config.end()) continue;
    auto mailbox = by_config.find(ConfigId(config));
    const bool confirmed = mailbox != by_config.end() && Confirms(*mailbox->second, email->second);
    config["unline_email_confirmed"] = confirmed ? "1" : "0";
  }
  return std::nullopt;
}

Result<utils::Row> ChatConfigOf(const std::string& business_id, const std::string& id) {
  // Ids that GetInt reads as 0 or less read nothing and give an empty row without an error.
  if (utils::GetInt(id) <= 0 || utils::GetInt(business_id) <= 0) return {};
  return DB()
      .M("business_chat")
      .Where("id", std::to_string(utils::GetInt(id)))
      .Where("business_id", business_id)
      .Find();
}

utils::Error RequestMailboxCode(const utils::Row& config, const std::string& ip) {
  const std::string email = utils::Field(config, "unline_email");
  if (utils::Empty(email)) return "邮箱不存在";
  if (!utils::IsMailAddress(email)) return "邮箱格式不正确";
  auto mailbox = MailboxOf(config);
  if (mailbox.error) return mailbox.error;
  if (Confirms(mailbox.value, email)) return "邮箱已确认";

  // The confirmation is itself a mail to an address the requester names.
  if (!clients::CodeMails().Take(email, ip)) return kTooOften;

  // A new code replaces the one before, with its wrong guesses; the address
  // it is for is the one the configuration has now.
  const std::string code = NewMailboxCode();
  const std::string now = utils::Now();
  // The new row resets wrong, confirmed and confirm_time, so a row that confirmed an earlier
  // address starts over.
  const utils::Row fresh{{"business_chat_id", ConfigId(config)},
                         {"business_id", utils::Field(config, "business_id")},
                         {"email", email},
                         {"code_digest", Digest(code)},
                         {"wrong", "0"},
                         {"confirmed", "0"},
                         {"create_time", now},
                         {"confirm_time", ""}};
  std::vector<Set> replace;
  for (const auto& [column, value] : fresh)
    if (column != "business_chat_id") replace.push_back(Set::To(column, value));
  if (auto stored = DB().M(kTable).Upsert(fresh, replace); stored.error) {
    // A failed store gives the taken send back to the limit, so a database error does not use up
    // the quota.
    clients::CodeMails().GiveBack(email);
    return stored.error;
  }
  // The mail goes out on another thread. When the pool is full the task is dropped and the request
  // reports busy, with the new code already stored.
  if (!utils::Go(utils::Pool::kOutbound, "offline mailbox confirmation", utils::WhenFull::kDrop,
                 [email, code] { SendCode(email, code); }))
    return "服务繁忙，请稍后再试";
  return std::nullopt;
}

utils::Error ConfirmMailbox(const utils::Row& config, const std::string& code) {
  const std::string email = utils::Field(config, "unline_email");
  if (email.empty() || !IsMailboxCode(code)) return kWrongCode;
  auto read = MailboxOf(config);
  if (read.error) return read.error;
  const utils::Row& mailbox = read.value;
  const std::string digest = utils::Field(mailbox, "code_digest");
  // Only a code sent to the address the configuration has now.
  if (digest.empty() || utils::Field(mailbox, "email") != email) return kWrongCode;

  // At least 1, so a setting of 0 or below still allows one guess.
  const int64_t max_wrong = std::max<int64_t>(1, utils::GetSettings().mail_code_max_wrong);
  const int64_t wrong = utils::GetInt(utils::Field(mailbox, "wrong"));
  // A code that has used up its guesses is voided on the next try, even when that try is right.
  if (wrong >= max_wrong) {
    if (auto err = Void(mailbox)) return err;
    return kWrongCode;
  }
  if (!utils::ConstantTimeEqual(Digest(code), digest)) {
    // The count is tied to the digest, so a wrong guess against a code already replaced adds
    // nothing to the new code's count.
    auto counted = DB().M(kTable)
                       .Where("id", utils::Field(mailbox, "id"))
                       .Where("code_digest", digest)
                       .Update({}, {Set::Add("wrong", 1)});
    // Example with max_wrong 5: the stored wrong is 4, this guess raises it to 5, and since 4 + 1
    // >= 5 the code is voided at once.
    if (counted.error) return counted.error;
    // The last wrong guess a code may take voids it.
    if (wrong + 1 >= max_wrong)
      if (auto err = Void(mailbox)) return err;
    return kWrongCode;
  }
  // Only the request that uses the code confirms with it.
  auto confirmed =
      DB().M(kTable)
          .Where("id", utils::Field(mailbox, "id"))
          .Where("code_digest", digest)
          .Where("email", email)
          .Update({{"confirmed", "1"}, {"code_digest", ""}, {"confirm_time", utils::Now()}});
  if (confirmed.error) return confirmed.error;
  // No row changed means another request confirmed or replaced the code after this one read it, so
  // this is reported as a wrong code.
  if (confirmed.value == 0) return kWrongCode;
  return std::nullopt;
}

utils::Error ResetMailbox(const std::string& business_id, const std::string& ids) {
  std::vector<std::string> list;
  for (const auto& id : utils::Split(ids, ','))
    if (utils::GetInt(id) > 0) list.push_back(std::to_string(utils::GetInt(id)));
  if (list.empty()) return std::nullopt;
  // Deleting the row drops any pending code and the confirmation, so the configuration needs a
  // fresh code; the business_id condition keeps other tenants' rows out.
  return DB()
      .M(kTable)
      .Where("business_id", business_id)
      .Where(Cond::In("business_chat_id", list))
      .Delete()
      .error;
}

}  // namespace models::chatWindow
