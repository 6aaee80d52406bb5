#pragma once
// The agents (business_user rows): human agents and robot entries of a tenant,
// and the log-in log of their sessions.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/paging.h"
#include "utils/value.h"

namespace models::businessUser {

inline constexpr const char* kDefaultHeadimg = "/static/uploadfile/headimg/business.jpg";

// Checks a log-in: the row of the (non-robot) user when the password is right.
// A disabled user comes back with its row and "用户已被禁用"; a password check
// that found no turn in time with no row and models::businessUser::kPasswordBusy.
[[nodiscard]] std::pair<utils::Row, utils::Error> UserPwd(const std::string& username,
                                                          const std::string& password);
// The row with that id, or "用户不存在".
[[nodiscard]] std::pair<utils::Row, utils::Error> GetInfoById(int64_t id);
// Session tokens are RandomHex(kTokenBytes): 32 lower-case hexadecimal digits.
inline constexpr size_t kTokenBytes = 16;
// Is the text in the form a session token is issued in?
bool IsToken(std::string_view token);
// The agent whose session token this is; an empty row when none holds it, the
// text is not in the issued form (then without asking the database), the
// account is disabled, or the token went unused for token_ttl_h hours. A use
// is stamped on the row at most once a minute.
utils::Row GetByToken(const std::string& token);
// The session columns of a log-in with this fresh token.
utils::Row StartedSession(const std::string& token);
// The session columns that end one: a token nobody holds, not taking visitors,
// no page.
utils::Row EndedSession();
// The tenant's active human agents (status 1, user_type 1) in the database's
// natural order; all columns, or the comma-separated field list.
utils::Rows GetCustomer(const std::string& business_id, const std::string& fields = "");
// The ids of the tenant's active robot entries (status 1, user_type 3).
std::vector<std::string> RobotIds(const std::string& business_id);
// The ids of the tenant's accounts of user_type 1, 3 or 4 (agents, robot
// entries), in the database's order.
std::vector<std::string> AccountIds(const std::string& business_id);
// Updates one row from a form map (e-mail and user name checked, password
// hashed or kept), inside the tenant when one is given. A map naming no column
// changes nothing and sends nothing. A new password, or a status that disables
// the account, ends its session in the same write; `*session_ended` then says
// whether a row was written (its pages are for the caller to close).
[[nodiscard]] utils::Error Updateinfo(int64_t id, utils::Row fields,
                                      const std::string& business_id = "",
                                      bool* session_ended = nullptr);
// Creates a human agent (user_type other than "3": e-mail code required and
// consumed) or a robot entry.
[[nodiscard]] utils::Error Addinfo(utils::Row fields);
// Deletes the comma-separated ids inside the tenant (never its owner) after
// taking them out of every skill group of the tenant; the ids of the rows it
// deleted go to `*deleted` when given.
[[nodiscard]] utils::Error Delinfo(const std::string& ids, const std::string& business_id,
                                   std::vector<int64_t>* deleted = nullptr);

// Is the user name taken by any row of any tenant?
bool UsernameExists(const std::string& username);
// Is this the database refusing a second account with a log-in name already
// taken (the race that UsernameExists cannot close)?
bool IsDuplicateLoginName(const utils::Error& err);
// Writes session columns (token, online, client_id, ...) as they are.
[[nodiscard]] utils::Error UpdateSession(int64_t id, const utils::Row& fields);
// A page of the tenant's rows of one user_type, filtered by the non-empty
// nickname / username (like) and status (equal), newest first; and the number
// of all rows matching the filters.
std::pair<utils::Rows, int64_t> Lists(const std::string& business_id, int64_t user_type,
                                      const utils::Row& filters, utils::PageWindow paging);
// Every agent of the tenant (robot entries included): id -> nickname.
std::map<std::string, std::string> Nicknames(const std::string& business_id);
// One log_login row for a successful log-in of the agent row.
[[nodiscard]] utils::Error AddLoginLog(const utils::Row& agent, const std::string& ip);
// Has this user name logged in from this client address before (log_login)?
// An unreadable log says no.
bool LoggedInFrom(const std::string& username, const std::string& ip);

}  // namespace models::businessUser
