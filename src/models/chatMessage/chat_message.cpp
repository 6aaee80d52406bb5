#include "models/chatMessage/chat_message.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/json.hpp>
#include <functional>

#include "models/business/conversation.h"
#include "models/businessUser/business_user.h"
#include "models/chatMessage/statistics.h"
#include "models/chatVisiter/chat_visiter.h"
#include "models/db/db.h"
#include "utils/common.h"
#include "utils/date.h"
#include "utils/json.h"
#include "utils/settings.h"
#include "utils/utf8.h"

namespace models::chatMessage {
namespace {

constexpr size_t kVisiterCopyBytes = 201;
constexpr int64_t kRetractSeconds = 120;

bool IsStructured(const std::string& type) {
  return type == "file" || type == "image" || type == "audio" || type == "video";
}

bool IsJson(const std::string& text) {
  boost::system::error_code ec;
  boost::json::parse(text, ec);
  return !ec;
}

// The agent side of a message: the caller's row when it is that agent's.
// A party's row: the caller's copy when it is that party's, else read.
bool Known(const utils::Row* known, int64_t id) {
  return known && id > 0 && utils::GetInt(utils::Field(*known, "id")) == id;
}

utils::Row AgentRow(int64_t id, const utils::Row* known) {
  return Known(known, id) ? *known : businessUser::GetInfoById(id).first;
}

// Only the visitor's name, picture, place and tenant go into a message.
utils::Row VisiterRow(int64_t id, const utils::Row* known) {
  return Known(known, id) ? *known : chatVisiter::GetProfile(id);
}

// A message of the agent to or from anyone.
Cond AgentSide(const std::string& agent) {
  return Cond::Any({Cond::All({Cond::Eq("receive_type", "1"), Cond::Eq("receive_id", agent)}),
                    Cond::All({Cond::Eq("receive_type", "2"), Cond::Eq("send_id", agent)})});
}

// A message of the visitor to or from anyone.
Cond VisiterSide(const std::string& visiter) {
  return Cond::Any({Cond::All({Cond::Eq("receive_type", "2"), Cond::Eq("receive_id", visiter)}),
                    Cond::All({Cond::Eq("receive_type", "1"), Cond::Eq("send_id", visiter)})});
}

// A message between the two, either way.
Cond Pair(const std::string& agent, const std::string& visiter) {
  return Cond::Any({Cond::All({Cond::Eq("receive_type", "1"), Cond::Eq("receive_id", agent),
                               Cond::Eq("send_id", visiter)}),
                    Cond::All({Cond::Eq("receive_type", "2"), Cond::Eq("send_id", agent),
                               Cond::Eq("receive_id", visiter)})});
}

// The message the sender may retract: its own, in its own direction.
Cond SentBy(const std::string& message_id, int receive_type, const std::string& sender_id) {
  return Cond::All({Cond::Eq("id", message_id),
                    Cond::Eq("receive_type", std::to_string(receive_type)),
                    Cond::Eq("send_id", sender_id)});
}

}  // namespace

const resource::Table kMessages{
    .name = "chat_message",
    .writable = {},
    .soft_delete = {"deletes"},
};

namespace {

// The records' conditions, the tenant's (indexed) terms first: a "contains"
// search of the texts scans only the tenant's rows.
DB& Recorded(DB& db, const std::string& business_id, const utils::Row& form) {
  db.M("chat_message").Where("business_id", business_id).Where("deletes", "0");
  auto field = [&form](const char* name) { return utils::Field(form, name); };
  if (auto v = field("message"); !v.empty())
    db.Where(Cond::Compare("message", Op::kLike, "%" + v + "%"));
  for (const char* column : {"client_id", "source_id", "send_id", "receive_id", "message_type"})
    if (auto v = field(column); !v.empty()) db.Where(Cond::Eq(column, v));
  // Direction 1 is the visitor writing to the agent, 2 the agent answering.
  if (auto v = field("visiter_nickname"); !v.empty())
    db.Where(
        Cond::Any({Cond::All({Cond::Eq("receive_type", "1"), Cond::Eq("send_nickname", v)}),
                   Cond::All({Cond::Eq("receive_type", "2"), Cond::Eq("receive_nickname", v)})}));
  if (auto v = field("business_user_id"); !v.empty())
    db.Where(Cond::Any({Cond::All({Cond::Eq("receive_type", "1"), Cond::Eq("receive_id", v)}),
                        Cond::All({Cond::Eq("receive_type", "2"), Cond::Eq("send_id", v)})}));
  if (auto v = field("start_time"); !v.empty()) db.Where(Cond::Compare("create_time", Op::kGe, v));
  if (auto v = field("end_time"); !v.empty()) db.Where(Cond::Compare("create_time", Op::kLe, v));
  return db;
}

}  // namespace

resource::Page Records(const std::string& business_id, const utils::Row& form,
                       utils::PageWindow paging) {
  DB db;
  return resource::ReadPage(Recorded(db, business_id, form), {{"id", Dir::kDesc}}, paging);
}

utils::Row Record(const std::string& business_id, int64_t id) {
  return DB()
      .M("chat_message")
      .Where("business_id", business_id)
      .Where("id", id)
      .Find()
      .value_or_empty();
}

Result<HistoryPage> History(const std::string& business_id, const Parties& parties, int64_t page,
                            int64_t limit) {
  auto conversation = [&](DB& db) -> DB& {
    db.M("chat_message")
        .Where(Cond::All({Cond::Eq("deletes", "0"), Cond::Eq("business_id", business_id)}));
    const std::string& agent = parties.agent_id;
    const std::string& visiter = parties.visiter_id;
    if (!agent.empty() && !visiter.empty())
      db.Where(Pair(agent, visiter));
    else if (!agent.empty())
      db.Where(AgentSide(agent));
    else if (!visiter.empty())
      db.Where(VisiterSide(visiter));
    return db;
  };
  DB count_db, rows_db;
  auto count = conversation(count_db).Count();
  if (count.error) return {{}, std::move(count.error)};
  auto rows = conversation(rows_db).Order("id", Dir::kDesc).Page(page).Limit(limit).Select();
  if (rows.error) return {{}, std::move(rows.error)};
  return {{std::move(rows.value), count.value}, std::nullopt};
}

Result<utils::Row> GetSent(const std::string& message_id, int receive_type,
                           const std::string& sender_id) {
  return DB().M("chat_message").Where(SentBy(message_id, receive_type, sender_id)).Find();
}

utils::Error Retract(const std::string& message_id, int receive_type,
                     const std::string& sender_id) {
  return DB()
      .M("chat_message")
      .Where(SentBy(message_id, receive_type, sender_id))
      .Update({{"deletes", "1"}})
      .error;
}

std::string PushType(const std::string& message_type) {
  return message_type == "text" || IsStructured(message_type) ? message_type : "text";
}

bool TooLong(const std::string& message) {
  auto max = std::max<int64_t>(1, utils::GetSettings().max_message_bytes);
  return message.size() > static_cast<uint64_t>(max);
}

bool ValidClientMsgId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

Result<utils::Row> FindByClientMsgId(int64_t send_id, int receive_type,
                                     const std::string& client_msg_id) {
  return DB()
      .M("chat_message")
      .Field("id,receive_id,message,message_type")
      .Where("send_id", send_id)
      .Where("receive_type", receive_type)
      .Where("client_msg_id", client_msg_id)
      .Find();
}

namespace {

// Did the insert meet a message the sender stored under the same client id?
bool IsRepeat(const utils::Error& err) {
  return err && err->starts_with("Error 1062 ") &&
         err->find("'uk_send_client_msg'") != std::string::npos;
}

// The day's counter of a message, raised on the given transaction.
using Counter = std::function<utils::Error(const Handle& tx)>;

// The message row, its copy onto the visitor row and, when given, the day's
// counter: together or not at all, in one commit. The counter comes last, so
// the tenant's counter row (which all its conversations share) stays locked
// only until the commit that follows it. Answers the new id, or 0 and the
// error (`repeated` when the sender's client id was taken, `count_failed` when
// only the counter failed: nothing written either way).
Result<int64_t> Store(utils::Row& record, const std::string& visiter_id, const Sending& sending,
                      const Counter* count, bool& repeated, bool& count_failed) {
  utils::Error err;
  Handle h = Acquire(&err);
  if (!h) return {0, std::move(err)};
  if (auto e = h->Begin()) return {0, std::move(e)};
  auto fail = [&h](utils::Error e) {
    // One that cannot be rolled back closes its connection: the server rolls back.
    if (auto undone = h->Rollback()) SPDLOG_WARN("message rollback: {}", *undone);
    return Result<int64_t>{0, std::move(e)};
  };
  utils::Row row = record;
  row.erase("id");  // a try again after a rolled back one takes a new id
  if (!sending.client_msg_id.empty()) row["client_msg_id"] = sending.client_msg_id;
  auto [id, inserted] = DB().Orm(h).M("chat_message").Insert(row);
  if (inserted) {
    repeated = IsRepeat(inserted);
    return fail(std::move(inserted));
  }
  record["id"] = std::to_string(id);
  if (auto e = UpdateMsgToVisiter(record, visiter_id, sending.visiter_seen, h))
    return fail(std::move(e));
  if (count) {
    if (auto e = (*count)(h)) {
      count_failed = true;
      return fail(std::move(e));
    }
  }
  if (auto e = h->Commit()) return fail(std::move(e));
  return {id, std::nullopt};
}

}  // namespace

Stored AddMessage(int64_t send_id, int64_t receive_id, int receive_type,
                  const std::string& message_type, const std::string& message,
                  const std::string& source_id, const std::string& client_id,
                  int64_t business_technique_id, int64_t business_chat_id, const utils::Row* agent,
                  const utils::Row* known_visiter, const Sending& sending) {
  Stored out;
  if (TooLong(message)) {
    out.error = kMessageTooLong;
    return out;
  }
  if (IsStructured(message_type) && !IsJson(message)) {
    out.error = "消息类型格式错误，请重新刷新操作";
    return out;
  }

  // The day's counter counts every attempt of the tenant's day, a message
  // refused below included. It is raised in the message's own transaction: one
  // commit per message instead of two.
  std::string business_id;
  utils::Row visiter;
  Counter count;
  if (receive_type == 1) {
    out.sender = VisiterRow(send_id, known_visiter);
    out.receiver = AgentRow(receive_id, agent);
    business_id = utils::Field(out.receiver, "business_id");
    count = [tenant = utils::GetInt(business_id), &sender = out.sender](const Handle& tx) {
      return StatisticsChat(tenant, "visiter", sender, tx);
    };
    visiter = out.sender;
  } else {
    out.receiver = VisiterRow(receive_id, known_visiter);
    out.sender = AgentRow(send_id, agent);
    business_id = utils::Field(out.sender, "business_id");
    if (auto err = business::IsAuthentication(utils::GetInt(business_id)).second) {
      out.error = std::move(err);
      return out;
    }
    count = [tenant = utils::GetInt(utils::Field(out.receiver, "business_id"))](const Handle& tx) {
      return StatisticsChat(tenant, "business", {}, tx);
    };
    visiter = out.receiver;
  }
  // A refused attempt still counts, on its own.
  auto count_alone = [&] {
    if (auto err = count(nullptr))
      SPDLOG_WARN("tenant {}: message not counted: {}", business_id, *err);
  };
  if (out.sender.empty() || out.receiver.empty()) {
    count_alone();
    out.error = "发送或接收者账号异常";
    return out;
  }

  utils::Row record{
      {"business_id", business_id},
      {"business_technique_id", std::to_string(business_technique_id)},
      {"business_chat_id", std::to_string(business_chat_id)},
      {"client_id", client_id},
      {"send_headimg", utils::Field(out.sender, "headimg")},
      {"send_nickname", utils::Field(out.sender, "nickname")},
      {"send_id", utils::Field(out.sender, "id")},
      {"receive_headimg", utils::Field(out.receiver, "headimg")},
      {"receive_nickname", utils::Field(out.receiver, "nickname")},
      {"receive_id", utils::Field(out.receiver, "id")},
      {"message_type", message_type},
      {"receive_type", std::to_string(receive_type)},
      {"message", message},
      {"deletes", "0"},
      {"source_id", source_id},
      {"create_time", utils::Now()},
  };
  const std::string visiter_id = utils::Field(visiter, "id");
  bool repeated = false, count_failed = false;
  auto stored = Store(record, visiter_id, sending, &count, repeated, count_failed);
  if (count_failed) {
    // A counter that cannot be raised never costs the message: stored without it.
    SPDLOG_WARN("tenant {}: message not counted: {}", business_id, *stored.error);
    stored = Store(record, visiter_id, sending, nullptr, repeated, count_failed);
  } else if (stored.error && !repeated) {
    count_alone();
  }
  auto& [id, err] = stored;
  if (repeated) {
    // Two tries of one message met: the one that came second answers the first.
    auto first = FindByClientMsgId(send_id, receive_type, sending.client_msg_id);
    const int64_t first_id = utils::GetInt(utils::Field(first.value, "id"));
    if (first.error || first_id == 0) {
      out.error = first.error ? std::move(first.error) : std::move(err);
      return out;
    }
    out.id = first_id;
    out.repeated = true;
    return out;
  }
  if (err) {
    out.error = std::move(err);
    return out;
  }
  out.id = id;
  // Nobody waits for the city count. The caller may itself be a side task
  // (the robot's answer): with the pool full, the caller writes it rather than
  // wait for its own pool.
  if (receive_type == 1)
    utils::Go(utils::Pool::kSideWork, "city count", utils::WhenFull::kRunHere,
              [visiter = std::move(visiter), business_id, id] {
                if (auto err = StatisticsCity(visiter, business_id, id))
                  SPDLOG_WARN("message {}: visitor's place not counted: {}", id, *err);
              });
  return out;
}

std::string VisiterCopy(const std::string& message_type, const std::string& message) {
  if (message_type != "text" || message.size() <= kVisiterCopyBytes) return message;
  size_t end = 0;
  while (end < message.size()) {
    size_t next = end + utils::utf8::Decode(message, end).size;
    if (next > kVisiterCopyBytes) break;
    end = next;
  }
  return message.substr(0, end);
}

utils::Error UpdateMsgToVisiter(const utils::Row& record, const std::string& visiter_id,
                                uint64_t visiter_seen, const Handle& tx) {
  utils::Row copy = record;
  copy["message"] =
      VisiterCopy(utils::Field(record, "message_type"), utils::Field(record, "message"));
  utils::Row fields{{"update_time", std::to_string(utils::Time())},
                    {"message", utils::JsonWrite(utils::ToJson(copy))}};
  // The visitor follows the agent it last wrote to.
  if (utils::Field(record, "receive_type") == "1")
    fields["business_user_id"] = utils::Field(record, "receive_id");
  // unread is raised by the database, so messages stored at the same moment
  // each count.
  std::vector<Set> more{Set::Add("unread", 1)};
  if (visiter_seen != 0)
    for (auto& set : chatVisiter::MarkOnline(visiter_seen)) more.push_back(std::move(set));
  return DB().Orm(tx).M("chat_visiter").Where("id", visiter_id).Update(fields, more).error;
}

void Pushmsg(utils::Row form, const std::string& device_id) {
  form["device_id"] = device_id;
}

utils::Error DomainAllowed(std::string_view refer, std::string_view check_domain,
                           std::string_view manager_host) {
  if (check_domain == "no" || refer == manager_host) return std::nullopt;
  auto page = utils::Split(refer, '.');
  for (auto entry : utils::Split(check_domain, ',')) {
    auto labels = utils::Split(entry, '.');
    if (page.size() < 2 || labels.size() < 2) return "域名格式错误，请联系客服";
    if (page.back() == labels.back() && page[page.size() - 2] == labels[labels.size() - 2])
      return std::nullopt;
  }
  return "部署域名与实名认证域名不一致";
}

utils::Error CheckDomain(int64_t business_id, const utils::Row& form) {
  std::string refer = utils::Field(form, "__refer__");
  if (refer.empty()) return std::nullopt;
  // A list that cannot be read counts as an empty one, which the rule refuses.
  const std::string check_domain = business::DomainList(business_id);
  std::string manager = utils::GetSettings().managerurl;
  for (std::string_view scheme : {"https://", "http://"})
    for (size_t pos; (pos = manager.find(scheme)) != std::string::npos;)
      manager.erase(pos, scheme.size());
  return DomainAllowed(refer, check_domain, manager);
}

bool CanRetract(const std::string& create_time, int64_t now) {
  return now - utils::DateToTime(create_time) <= kRetractSeconds;
}

}  // namespace models::chatMessage
