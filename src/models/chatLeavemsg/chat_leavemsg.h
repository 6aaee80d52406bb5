#pragma once
// Leave messages (chat_leavemsg rows): what a visitor wrote into a tenant's
// leave-message form while nobody could answer.
#include <string>

#include "models/db/result.h"
#include "models/resource.h"
#include "utils/value.h"

namespace models::chatLeavemsg {

// Deleted by flag (`deletes`); listed by the visitor's name, newest first.
extern const resource::Table kLeavemsgs;

// The refusal of a content that is not a list of {"key", "val"} objects.
inline constexpr const char* kBadContent = "留言内容格式错误";

// The answers a submission stores, one {"key": title, "val": text} per field
// in field order, or the refusal that stores nothing.
struct Answers {
  utils::List list;
  std::string refusal;  // empty: accepted
};

// Matches the decoded form content against the template's fields. A text
// field takes its last non-empty element keyed "<msgtpl_id>_<field id>"; a
// checkbox joins, with ",", its non-empty elements keyed
// "<msgtpl_id>_<field id>_<k>" for each of its choices k (0-based). Other
// elements are ignored. Refusals: empty content, content of the wrong shape,
// a required field ("isneed" 1) left unanswered ("<title>必填").
Answers CollectAnswers(const utils::Rows& fields, const utils::Value& content,
                       const std::string& msgtpl_id);

// The mail that tells the tenant of a new leave message (HTML): the
// template's title, each answer as "key：val" (what the visitor typed
// escaped, its line breaks kept) and the time it was left.
std::string MailBody(const utils::List& answers, const std::string& msgtpl_title,
                     const std::string& left_at);
// Mails it to `to`, under the subject "<visitor's name> 留言". Blocks while
// the mail goes out: side work only.
[[nodiscard]] utils::Error MailLeft(const std::string& to, const std::string& visiter_nickname,
                                    const utils::List& answers, const std::string& msgtpl_title);

// Stores a submission; the new id, or the database's error.
Result<int64_t> Add(const utils::Row& row);

// Listed messages, each with its visitor's row under `visiters` (null when the
// visitor is gone; only visitors of the tenant).
utils::List WithVisiters(const utils::Rows& messages, const std::string& business_id);
// How many of the messages Lists counts are unread.
int64_t CountUnread(const std::string& business_id, const utils::Row& form);
// Marks the tenant's message read.
[[nodiscard]] utils::Error MarkRead(const std::string& business_id, const std::string& id);

}  // namespace models::chatLeavemsg
