/*
 * Turns a visitor's leave-message submission into stored answers and a notification mail, and
 * supports the list views with visitor rows and read flags. CollectAnswers checks the content's
 * shape first, then walks the template's fields and matches each one against every element. Its
 * list is what a submission stores and what MailLeft sends through MailBody.
 */
#include "models/chatLeavemsg/chat_leavemsg.h"

#include <algorithm>
#include <cstdint>

#include "clients/http/mail.h"
#include "models/data_list.h"
#include "models/db/db.h"
#include "utils/common.h"
#include "utils/date.h"

namespace models::chatLeavemsg {

const resource::Table kLeavemsgs{
    .name = "chat_leavemsg",
    .writable = {},  // written by the submission alone
    .filters = {{"title", resource::Match::kLike, "visiter_nickname"}},
    .order = {{"id", Dir::kDesc}},
    .soft_delete = {"deletes"},
};

namespace {

// Is `key` "<base>_<k>" for a choice k below `choices`, written as the
// decimal text of k (no sign, no leading zero)?
bool IsChoiceKey(const std::string& key, const std::string& base, size_t choices) {
  // With base "7_3", the key "7_3_2" passes this test, "7_3" and "7_3_" are too short, and "7_30"
  // fails for lack of the underscore.
  if (key.size() <= base.size() + 1 || key.compare(0, base.size(), base) != 0 ||
      key[base.size()] != '_')
    return false;
  const std::string_view k = std::string_view(key).substr(base.size() + 1);
  // At most 9 digits keeps stoul in range, and refusing a leading zero means "01" cannot stand for
  // choice 1. With 3 choices, "7_3_2" matches and "7_3_3" does not.
  if (k.size() > 9 || (k.size() > 1 && k.front() == '0') ||
      !std::all_of(k.begin(), k.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  return std::stoul(std::string(k)) < choices;
}

}  // namespace

Answers CollectAnswers(const utils::Rows& fields, const utils::Value& content,
                       const std::string& msgtpl_id) {
  if (utils::Empty(content)) return {{}, "留言内容不存在"};
  if (!content.IsList()) return {{}, kBadContent};
  const utils::List& elements = content.AsList();
  if (!std::all_of(elements.begin(), elements.end(), [](const auto& e) { return e.IsMap(); }))
    return {{}, kBadContent};

  Answers out;
  for (const utils::Row& field : fields) {
    const std::string base = msgtpl_id + "_" + utils::Field(field, "id");
    const bool checkbox = utils::Field(field, "types") == "checkbox";
    // An empty extra still counts as one choice.
    const size_t choices = checkbox ? utils::Split(utils::Field(field, "extra"), '|').size() : 0;
    std::string val;
    bool answered = false;
    for (const utils::Value& element : elements) {
      const utils::Map& e = element.AsMap();
      const auto key = e.find("key");
      // An element without a text key is skipped, not refused.
      if (key == e.end() || !key->second.IsText()) continue;
      const bool match = checkbox ? IsChoiceKey(key->second.AsText(), base, choices)
                                  : key->second.AsText() == base;
      if (!match) continue;
      const auto v = e.find("val");
      // An absent val is skipped, a non-text val refuses the whole submission, and an empty text
      // is skipped and does not count as an answer.
      if (v == e.end() || v->second.IsAbsent()) continue;
      if (!v->second.IsText()) return {{}, kBadContent};
      if (utils::Empty(v->second)) continue;
      // Checkbox answers join in element order: "a" under "7_3_0" and "c" under "7_3_2" give
      // "a,c".
      if (checkbox && answered) {
        val += ',' + v->second.AsText();
      } else {
        val = v->second.AsText();  // a text field: the last answer wins
      }
      answered = true;
    }
    const std::string title = utils::Field(field, "title");
    // Only a non-empty answer satisfies isneed. An unanswered optional field still adds its entry,
    // with an empty val.
    if (utils::Field(field, "isneed") == "1" && !answered) return {{}, title + "必填"};
    out.list.emplace_back(utils::Map{{"key", title}, {"val", val}});
  }
  return out;
}

std::string MailBody(const utils::List& answers, const std::string& msgtpl_title,
                     const std::string& left_at) {
  auto text = [](const utils::Map& m, const char* key) {
    auto it = m.find(key);
    return it != m.end() && it->second.IsText() ? it->second.AsText() : std::string();
  };
  // Escaping runs first, then each newline becomes <br> and each carriage return is dropped, so
  // "a\r\nb" comes out as "a<br>b".
  auto html = [](const std::string& s) {
    std::string out;
    for (char c : utils::HtmlEscape(s)) {
      if (c == '\n')
        out += "<br>";
      else if (c != '\r')
        out += c;
    }
    return out;
  };
  std::string body = "访客留言（" + html(msgtpl_title) + "）<br><br>";
  // Answers that are not maps are skipped. A missing or non-text key or val prints as empty.
  for (const utils::Value& answer : answers) {
    if (!answer.IsMap()) continue;
    body += html(text(answer.AsMap(), "key")) + "：" + html(text(answer.AsMap(), "val")) + "<br>";
  }
  return body + "<br>留言时间：" + html(left_at);
}

utils::Error MailLeft(const std::string& to, const std::string& visiter_nickname,
                      const utils::List& answers, const std::string& msgtpl_title) {
  // The time in the mail is taken now, not read from the stored row.
  return clients::SendMail(to, visiter_nickname + " 留言",
                           MailBody(answers, msgtpl_title, utils::Now()), clients::MailBody::kHtml);
}

Result<int64_t> Add(const utils::Row& row) {
  return DB().M(kLeavemsgs.name).Insert(row);
}

utils::List WithVisiters(const utils::Rows& messages, const std::string& business_id) {
  return GetDataList(messages, {.key = "visiter_id",
                                .table = "chat_visiter",
                                .id = "id",
                                .returnkey = "visiters",
                                .shape = Attach::kFirst,
                                .business_id = business_id});
}

int64_t CountUnread(const std::string& business_id, const utils::Row& form) {
  // Counts the rows under the same list filters whose read column is 0.
  return resource::CountWhere(kLeavemsgs, business_id, form, "read", "0");
}

utils::Error MarkRead(const std::string& business_id, const std::string& id) {
  // The tenant condition means an id belonging to another tenant matches no row.
  return DB()
      .M(kLeavemsgs.name)
      .Where("business_id", business_id)
      .Where("id", id)
      .Update({{"read", "1"}})
      .error;
}

}  // namespace models::chatLeavemsg
