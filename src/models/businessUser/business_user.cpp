#include "models/businessUser/business_user.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "models/businessUser/email_code.h"
#include "models/businessUser/password.h"
#include "models/db/db.h"
#include "models/db/row_cache.h"
#include "utils/common.h"
#include "utils/date.h"
#include "utils/encrypt.h"
#include "utils/settings.h"

namespace models::businessUser {
namespace {

std::string Join(const std::vector<std::string>& items, char sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// A field of a form map; reading must not add the key, or the write would
// blank that column.
bool EmailUsed(const std::string& email, int64_t except_id = 0) {
  DB db;
  db.M("business_user").Where("email", email);
  if (except_id) db.Where("id", Op::kNe, except_id);
  // An unreadable table cannot show the address taken: the unique key still guards it.
  return !db.Find().value_or_empty().empty();
}

// Does the change leave the account unable to log in, so that the session it
// has must end too? A robot entry never logs in.
bool EndsSession(const utils::Row& fields) {
  if (auto it = fields.find("status"); it != fields.end() && it->second != "1") return true;
  if (auto it = fields.find("user_type"); it != fields.end() && it->second == "3") return true;
  return fields.contains("password");
}

// How often a session's last use is written at most, in seconds.
constexpr int64_t kTokenStampEvery = 60;

constexpr std::string_view kLoginNameIndex = "uniq_login_name";
constexpr std::string_view kRobotNameIndex = "uniq_robot_name";

// The unique indexes of schema.sql behind the name rules: a concurrent request
// that passed the same check first makes our write fail with this.
bool IsDuplicateOn(const utils::Error& err, std::string_view index) {
  return err && err->starts_with("Error 1062 ") &&
         err->find("'" + std::string(index) + "'") != std::string::npos;
}

utils::Error NameError(const utils::Error& err) {
  if (IsDuplicateOn(err, kLoginNameIndex)) return "该用户名存在";
  if (IsDuplicateOn(err, kRobotNameIndex)) return "该机器人名存在";
  return err;
}

// Is the name taken for an account of this kind? A person's name must be free
// everywhere (robots included, so log-in never meets a robot's namesake it
// cannot tell apart); a robot's only among the tenant's robots.
bool NameTaken(const std::string& username, bool robot, const std::string& business_id,
               int64_t except_id = 0) {
  DB db;
  db.M("business_user").Where("username", username);
  if (robot) db.Where("business_id", business_id).Where("user_type", 3);
  if (except_id) db.Where("id", Op::kNe, except_id);
  // The unique indexes still refuse a taken name that could not be read here.
  return !db.Find().value_or_empty().empty();
}

}  // namespace

std::pair<utils::Row, utils::Error> UserPwd(const std::string& username,
                                            const std::string& password) {
  if (username.empty() || password.empty()) return {{}, "用户名密码不能为空"};
  // Robot entries have names but never log in.
  auto found =
      DB().M("business_user").Where("username", username).Where("user_type", Op::kNe, 3).Find();
  if (found.error) return {{}, found.error};
  utils::Row& row = found.value;
  if (row.empty()) return {{}, "用户不存在"};
  switch (models::businessUser::VerifyPassword(password, row["password"])) {
    case models::businessUser::PasswordCheck::kMatch:
      break;
    case models::businessUser::PasswordCheck::kMismatch:
      return {{}, "密码不正确"};
    case models::businessUser::PasswordCheck::kBusy:
      return {{}, models::businessUser::kPasswordBusy};
  }
  if (row["status"] != "1") return {row, "用户已被禁用"};
  return {row, std::nullopt};
}

std::pair<utils::Row, utils::Error> GetInfoById(int64_t id) {
  // Read on every message to or from the agent.
  static RowCache& cache = *new RowCache("business_user", {});
  utils::Row row = cache.GetById(id);
  if (row.empty()) return {{}, "用户不存在"};
  return {row, std::nullopt};
}

bool IsToken(std::string_view token) {
  return utils::IsRandomHex(token, kTokenBytes);
}

utils::Row GetByToken(const std::string& token) {
  // Anything but the issued form never reaches the database: the column pads
  // spaces, so " " would find a row whose token is still empty.
  if (!IsToken(token)) return {};
  // An unreadable session proves nobody.
  utils::Row row =
      DB().M("business_user").Field("*,token_used").Where("token", token).Find().value_or_empty();
  if (row.empty() || !utils::ConstantTimeEqual(row["token"], token)) return {};
  const int64_t used = utils::GetInt(row["token_used"]);
  row.erase("token_used");
  // Disabling an account ends its session even where the token could not be
  // replaced (a write that failed, a change made by hand).
  if (row["status"] != "1") return {};
  const int64_t now = utils::Time();
  const int64_t ttl_s = utils::GetSettings().token_ttl_h * 3600;
  if (ttl_s > 0 && now - used >= ttl_s) return {};
  // Stamped now and then rather than on every request: the time to live is
  // hours, so being a minute late costs nothing, and a write per request would.
  if (now - used >= kTokenStampEvery) {
    auto stamped = DB().M("business_user")
                       .Where("id", utils::GetInt(row["id"]))
                       .Where("token", token)
                       .Update({{"token_used", std::to_string(now)}});
    if (stamped.error) SPDLOG_WARN("use of agent {}'s session not stamped", row["id"]);
  }
  return row;
}

utils::Row StartedSession(const std::string& token) {
  return {{"token", token}, {"token_used", std::to_string(utils::Time())}};
}

utils::Row EndedSession() {
  return {{"token", utils::RandomHex(kTokenBytes)}, {"online", "0"}, {"client_id", ""}};
}

utils::Rows GetCustomer(const std::string& business_id, const std::string& fields) {
  DB db;
  db.M("business_user").Where("status", 1).Where("user_type", 1).Where("business_id", business_id);
  if (!fields.empty()) db.Field(fields);
  // Nobody to list when the table cannot be read: no agent is offered.
  return db.Select().value_or_empty();
}

std::vector<std::string> RobotIds(const std::string& business_id) {
  return DB()
      .M("business_user")
      .Where("business_id", business_id)
      .Where("user_type", "3")
      .Where("status", "1")
      .GetColumn("id")
      .value_or_empty();
}

std::vector<std::string> AccountIds(const std::string& business_id) {
  return DB()
      .M("business_user")
      .Where("business_id", business_id)
      .Where(Cond::In("user_type", {"1", "3", "4"}))
      .GetColumn("id")
      .value_or_empty();
}

utils::Error Updateinfo(int64_t id, utils::Row fields, const std::string& business_id,
                        bool* session_ended) {
  if (session_ended) *session_ended = false;
  if (fields.empty()) return "更新信息不存在";
  if (const std::string email = utils::Field(fields, "email"); !utils::Empty(email)) {
    if (!utils::IsEmail(email)) return "邮箱格式不正确";
    if (EmailUsed(email, id)) return "该邮箱已存在";
  }
  DB db;
  db.M("business_user").Where("id", id);
  if (!business_id.empty()) db.Where("business_id", business_id);
  if (auto it = fields.find("username"); it != fields.end()) {
    if (utils::Empty(it->second)) return "用户名不能为空";
    DB target;
    target.M("business_user").Where("id", id);
    if (!business_id.empty()) target.Where("business_id", business_id);
    const utils::Row row = target.Find().value_or_empty();  // unreadable: judged as a person
    auto type = fields.find("user_type");
    const bool robot =
        (type != fields.end() ? type->second : utils::Field(row, "user_type")) == "3";
    if (NameTaken(it->second, robot, utils::Field(row, "business_id"), id)) return "用户名已存在";
  }
  if (utils::Empty(utils::Field(fields, "password"))) {
    fields.erase("password");
  } else if (fields["password"].size() < 6) {
    return "密码不能小于6位字符";
  } else if (auto hash = models::businessUser::HashPassword(fields["password"])) {
    fields["password"] = *hash;
  } else {
    return models::businessUser::kPasswordBusy;
  }
  // A form of keys that name no column leaves the row as it is: nothing to send.
  if (const auto columns = DB().M("business_user").GetTableField();
      !columns.empty() && std::none_of(columns.begin(), columns.end(),
                                       [&](const std::string& c) { return fields.contains(c); }))
    return std::nullopt;
  // In the same write: a password changed (or an account disabled) while
  // someone else holds its token leaves them nothing to use.
  const bool ends = EndsSession(fields);
  if (ends)
    for (auto& [column, value] : EndedSession()) fields.insert_or_assign(column, value);
  auto written = db.Update(fields);
  if (IsDuplicateOn(written.error, kLoginNameIndex) ||
      IsDuplicateOn(written.error, kRobotNameIndex))
    return "用户名已存在";
  if (written.error) return written.error;
  // The new token always differs, so a row of the tenant always counts as changed.
  if (session_ended) *session_ended = ends && written.value > 0;
  return std::nullopt;
}

utils::Error Addinfo(utils::Row fields) {
  const bool robot = utils::Field(fields, "user_type") == "3";
  if (utils::Empty(fields["username"])) return "用户名不能为空";
  if (!robot && fields["username"].size() < 6) return "用户名长度最少6位";
  if (!robot && utils::Empty(fields["password"])) return "密码不能为空";
  if (utils::Empty(fields["business_id"])) return "商户号不存在";
  if (utils::Empty(fields["nickname"])) fields["nickname"] = fields["username"];
  if (utils::Empty(fields["headimg"])) fields["headimg"] = kDefaultHeadimg;
  if (NameTaken(fields["username"], robot, fields["business_id"]))
    return robot ? "该机器人名存在" : "该用户名存在";
  if (const std::string email = utils::Field(fields, "email"); !utils::Empty(email)) {
    if (!utils::IsEmail(email)) return "邮箱格式不正确";
    if (EmailUsed(email)) return "该邮箱已存在";
  }
  const std::string now = utils::Now();
  fields["last_login_ip"] = utils::Field(fields, "ip");
  fields["last_login_time"] = now;
  fields["create_time"] = now;
  // Hashed after the cheap checks (it is slow) but before the code is spent:
  // a busy answer must leave the code for the retry.
  auto hash = models::businessUser::HashPassword(fields["password"]);
  if (!hash) return models::businessUser::kPasswordBusy;
  fields["password"] = *hash;
  if (!robot) {
    if (auto err = UseEmailCode(utils::Field(fields, "email"), utils::Field(fields, "code")))
      return err;
  }
  return NameError(DB().M("business_user").Insert(fields).error);
}

utils::Error Delinfo(const std::string& ids, const std::string& business_id,
                     std::vector<int64_t>* deleted) {
  const std::vector<std::string> gone = utils::Split(ids, ',');
  utils::Error err;
  Handle h = Acquire(&err);
  if (!h) return err;
  // The skill groups and the accounts change together or not at all: a group
  // never names a deleted agent, and a failed delete leaves the groups whole.
  if (auto e = h->Begin()) return e;
  auto fail = [&](utils::Error e) {
    // A rollback that fails closes the connection, which rolls back as well.
    if (auto rolled = h->Rollback()) SPDLOG_WARN("agent deletion rollback: {}", *rolled);
    return e;
  };
  auto groups = DB().Orm(h).M("business_technique").Where("business_id", business_id).Select();
  if (groups.error) return fail(groups.error);
  for (auto& group : groups.value) {
    std::vector<std::string> members = utils::Split(group["business_user_ids"], ',');
    const size_t before = members.size();
    for (const auto& id : gone) std::erase(members, id);
    if (members.size() == before) continue;
    auto written = DB().Orm(h)
                       .M("business_technique")
                       .Where("id", group["id"])
                       .Where("business_id", business_id)
                       .Update({{"business_user_ids", Join(members, ',')}});
    if (written.error) return fail(written.error);
  }
  auto doomed = [&] {
    DB db;
    db.Orm(h)
        .M("business_user")
        .Where(Cond::In("id", gone))
        .Where("business_id", business_id)
        .Where("is_supper", Op::kNe, 1);
    return db;
  };
  std::vector<std::string> ids_gone;
  if (deleted) {
    // Whom the delete reaches, read in its transaction.
    auto read = doomed().GetColumn("id");
    if (read.error) return fail(read.error);
    ids_gone = std::move(read.value);
  }
  if (auto removed = doomed().Delete(); removed.error) return fail(removed.error);
  if (auto e = h->Commit()) return fail(e);
  if (deleted)
    for (const auto& id : ids_gone) deleted->push_back(utils::GetInt(id));
  return std::nullopt;
}

bool UsernameExists(const std::string& username) {
  return NameTaken(username, false, "");
}

bool IsDuplicateLoginName(const utils::Error& err) {
  return IsDuplicateOn(err, kLoginNameIndex);
}

utils::Error UpdateSession(int64_t id, const utils::Row& fields) {
  return DB().M("business_user").Where("id", id).Update(fields).error;
}

std::pair<utils::Rows, int64_t> Lists(const std::string& business_id, int64_t user_type,
                                      const utils::Row& filters, utils::PageWindow paging) {
  auto where = [&](DB& db) -> DB& {
    db.M("business_user").Where("business_id", business_id).Where("user_type", user_type);
    for (const char* key : {"nickname", "username"}) {
      auto it = filters.find(key);
      if (it != filters.end() && !it->second.empty())
        db.Where(key, Op::kLike, "%" + it->second + "%");
    }
    if (auto it = filters.find("status"); it != filters.end() && !it->second.empty())
      db.Where("status", it->second);
    return db;
  };
  DB rows_db, count_db;
  // A list that cannot be read is an empty page.
  utils::Rows rows = where(rows_db)
                         .Order("id", Dir::kDesc)
                         .Page(paging.page)
                         .Limit(paging.limit)
                         .Select()
                         .value_or_empty();
  return {std::move(rows), where(count_db).Count().value_or_empty()};
}

std::map<std::string, std::string> Nicknames(const std::string& business_id) {
  std::map<std::string, std::string> names;
  for (auto& row : DB().M("business_user")
                       .Field("id,nickname")
                       .Where("business_id", business_id)
                       .Select()
                       .value_or_empty())
    names.emplace(std::move(row["id"]), std::move(row["nickname"]));
  return names;
}

utils::Error AddLoginLog(const utils::Row& agent, const std::string& ip) {
  auto get = [&](const char* key) {
    auto it = agent.find(key);
    return it == agent.end() ? std::string() : it->second;
  };
  return DB()
      .M("log_login")
      .Insert({{"business_id", get("business_id")},
               {"business_user_id", get("id")},
               {"username", get("username")},
               {"ip", ip},
               {"create_time", utils::Now()}})
      .error;
}

bool LoggedInFrom(const std::string& username, const std::string& ip) {
  return !DB().M("log_login")
              .Field("id")
              .Where("username", username)
              .Where("ip", ip)
              .Find()
              .value_or_empty()
              .empty();
}

}  // namespace models::businessUser
