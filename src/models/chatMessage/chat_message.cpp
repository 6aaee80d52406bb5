#include "models/chatMessage/chat_message.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/json.hpp>
#include <functional>
#include <mutex>
#include <optional>

#include "models/business/conversation.h"
#include "models/businessUser/business_user.h"
#include "models/chatMessage/message_batch.h"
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

// How long a sender waits for its batch: what is left of its request's
// database time, else a statement's whole time.
std::chrono::steady_clock::duration BatchWait() {
  if (auto left = DeadlineScope::Remaining())
    return std::max(*left, std::chrono::steady_clock::duration::zero());
  return DbTimeout();
}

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

// A message in a transaction of its own (Store), counted on its own day.
void StoreOne(Pending& p) {
  Counter count = [&p](const Handle& tx) -> utils::Error {
    if (auto e = StatisticsChat(p.count_tenant, p.count_kind, p.count_visiter, tx)) return e;
    auto city = CityOf(p, utils::GetInt(utils::Field(p.record, "id")));
    return city ? StatisticsCity({*city}, tx) : std::nullopt;
  };
  const Sending sending{p.client_msg_id, p.visiter_seen};
  bool count_failed = false;
  auto stored = Store(p.record, p.visiter_id, sending, &count, p.repeated, count_failed);
  if (count_failed) {
    // A counter that cannot be raised never costs the message: stored without it.
    SPDLOG_WARN("tenant {}: message not counted: {}", p.count_tenant, *stored.error);
    stored = Store(p.record, p.visiter_id, sending, nullptr, p.repeated, count_failed);
  }
  p.id = stored.value;
  p.error = std::move(stored.error);
}

// How the server numbers the rows of one multi-row INSERT: consecutively,
// `step` apart, only under innodb_autoinc_lock_mode 0 or 1 (2 may interleave
// other inserts' ids, as on Galera). Asked once, on the first batch.
struct Numbering {
  bool consecutive = false;
  int64_t step = 1;
};
std::optional<Numbering> AskNumbering(const Handle& h) {
  auto [rows, err] = DB().Orm(h).Query(
      "SELECT @@innodb_autoinc_lock_mode AS `mode`, @@auto_increment_increment AS `step`");
  if (err || rows.empty()) return std::nullopt;
  const int64_t mode = utils::GetInt(rows.front()["mode"]);
  const int64_t step = utils::GetInt(rows.front()["step"]);
  Numbering n{(mode == 0 || mode == 1) && step > 0, std::max<int64_t>(step, 1)};
  SPDLOG_INFO("message batches: innodb_autoinc_lock_mode {}, auto_increment_increment {}: {}", mode,
              step,
              n.consecutive ? "one INSERT per batch"
                            : "one INSERT per message, in the batch's transaction");
  return n;
}
std::optional<Numbering> Numbered(const Handle& h) {
  static std::mutex mu;
  static std::optional<Numbering> known;
  std::lock_guard lock(mu);
  if (!known) known = AskNumbering(h);
  return known;
}

// The batch's rows, in its order; their ids, or the error.
Result<std::vector<int64_t>> InsertRows(const Handle& h, const std::vector<Pending*>& batch) {
  std::vector<int64_t> ids;
  utils::Rows rows;
  for (const Pending* p : batch) {
    utils::Row row = p->record;
    row.erase("id");
    if (!p->client_msg_id.empty()) row["client_msg_id"] = p->client_msg_id;
    rows.push_back(std::move(row));
  }
  const auto numbering = Numbered(h);
  if (numbering && numbering->consecutive) {
    auto [done, err] = DB().Orm(h).M("chat_message").InsertAll(rows);
    if (err) return {{}, std::move(err)};
    if (done.affected != rows.size() || done.insert_id <= 0)
      return {{},
              "Error 1105 (HY000): a batch insert added " + std::to_string(done.affected) + " of " +
                  std::to_string(rows.size()) + " rows"};
    for (size_t i = 0; i < rows.size(); ++i)
      ids.push_back(done.insert_id + static_cast<int64_t>(i) * numbering->step);
    return {std::move(ids), std::nullopt};
  }
  for (const auto& row : rows) {
    auto [id, err] = DB().Orm(h).M("chat_message").Insert(row);
    if (err) return {{}, std::move(err)};
    ids.push_back(id);
  }
  return {std::move(ids), std::nullopt};
}

// The folded changes of the visitors' rows: one UPDATE for the whole batch.
utils::Error UpdateVisiters(const std::vector<VisiterChange>& changes, const Handle& tx) {
  std::vector<std::string> ids;
  std::vector<std::pair<std::string, Set>> message, unread, agent, online, stamp;
  for (const auto& c : changes) {
    ids.push_back(c.id);
    message.emplace_back(c.id, Set::To("message", c.message));
    unread.emplace_back(c.id, Set::Add("unread", c.unread));
    if (!c.agent.empty()) agent.emplace_back(c.id, Set::To("business_user_id", c.agent));
    if (c.seen != 0) {
      auto marks = chatVisiter::MarkOnline(c.seen);
      online.emplace_back(c.id, marks[0]);
      stamp.emplace_back(c.id, marks[1]);
    }
  }
  // online before online_stamp: both read the stamp as it was (see MarkOnline).
  std::vector<Set> sets{Set::Case("message", "id", message), Set::Case("unread", "id", unread)};
  if (!agent.empty()) sets.push_back(Set::Case("business_user_id", "id", agent));
  if (!online.empty()) {
    sets.push_back(Set::Case("online", "id", online));
    sets.push_back(Set::Case("online_stamp", "id", stamp));
  }
  return DB()
      .Orm(tx)
      .M("chat_visiter")
      .Where(Cond::In("id", ids))
      .Update({{"update_time", std::to_string(utils::Time())}}, sets)
      .error;
}

// A batch in one transaction. One that fails before its commit is rolled
// back and its messages stored one by one, in order, so a bad message fails
// alone; one whose commit fails fails every message of it (the commit may
// have landed: a try again under the client message id finds it).
void StoreBatch(std::vector<Pending*>& batch) {
  if (batch.size() == 1) return StoreOne(*batch.front());
  auto fail_all = [&batch](const utils::Error& e) {
    for (Pending* p : batch) {
      p->id = 0;
      p->error = e;
    }
  };
  utils::Error err;
  Handle h = Acquire(&err);
  if (!h) return fail_all(err);
  Numbered(h);
  if (auto e = h->Begin()) return fail_all(e);
  auto one_by_one = [&](const utils::Error& why) {
    SPDLOG_WARN("a batch of {} messages is stored one by one: {}", batch.size(), *why);
    if (auto undone = h->Rollback()) SPDLOG_WARN("message batch rollback: {}", *undone);
    h.reset();
    for (Pending* p : batch) StoreOne(*p);
  };
  auto [ids, inserted] = InsertRows(h, batch);
  if (inserted) return one_by_one(inserted);
  const std::string now = utils::Now();
  const BatchFold fold = Fold(batch, ids, utils::Date("Y-m-d", now));
  if (auto e = UpdateVisiters(fold.visiters, h)) return one_by_one(e);
  // The days and the city slots last: their rows, shared by many chats, stay
  // locked only until the commit that follows.
  if (auto e = StatisticsChatAll(fold.days, now, h)) return one_by_one(e);
  if (auto e = StatisticsCity(fold.cities, h)) return one_by_one(e);
  if (auto e = h->Commit()) {
    SPDLOG_WARN("a batch of {} messages failed at its commit: {}", batch.size(), *e);
    return fail_all(e);
  }
  for (size_t i = 0; i < batch.size(); ++i) batch[i]->id = ids[i];
}

}  // namespace

Batcher& Messages() {
  static Batcher& batcher = *new Batcher(StoreBatch, [] {
    const utils::Settings& s = utils::GetSettings();
    Batcher::Limits limits;
    limits.max_rows = static_cast<size_t>(std::max<int64_t>(s.message_batch_max, 1));
    limits.window = std::chrono::milliseconds(std::max<int64_t>(s.message_batch_ms, 0));
    // Each message in line holds a thread that waits for it: the threads
    // that store messages bound the queue long before this does.
    limits.queue = static_cast<size_t>(
        std::max<int64_t>(s.workers + s.sidework_threads + s.outbound_threads, 1) * 4);
    return limits;
  });
  return batcher;
}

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
  // On its way: the batch being gathered waits for it while its parties are read.
  Batcher::Coming coming = Messages().Expect();

  // The day's counter counts every attempt of the tenant's day, a message
  // refused below included. It is raised in the message's own transaction: one
  // commit per message instead of two.
  std::string business_id;
  utils::Row visiter;
  int64_t count_tenant = 0;
  std::string count_kind;
  if (receive_type == 1) {
    out.sender = VisiterRow(send_id, known_visiter);
    out.receiver = AgentRow(receive_id, agent);
    business_id = utils::Field(out.receiver, "business_id");
    count_tenant = utils::GetInt(business_id);
    count_kind = "visiter";
    visiter = out.sender;
  } else {
    out.receiver = VisiterRow(receive_id, known_visiter);
    out.sender = AgentRow(send_id, agent);
    business_id = utils::Field(out.sender, "business_id");
    if (auto err = business::IsAuthentication(utils::GetInt(business_id)).second) {
      out.error = std::move(err);
      return out;
    }
    count_tenant = utils::GetInt(utils::Field(out.receiver, "business_id"));
    count_kind = "business";
    visiter = out.receiver;
  }
  // A refused attempt still counts, on its own.
  auto count_alone = [&] {
    if (auto err =
            StatisticsChat(count_tenant, count_kind, receive_type == 1 ? out.sender : utils::Row{}))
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
  // Stored with the messages that arrive with it (see message_batch.h).
  Pending pending;
  pending.record = std::move(record);
  pending.visiter_id = utils::Field(visiter, "id");
  pending.client_msg_id = sending.client_msg_id;
  pending.visiter_seen = sending.visiter_seen;
  pending.count_tenant = count_tenant;
  pending.count_kind = count_kind;
  if (receive_type == 1) pending.count_visiter = out.sender;
  const auto waited_from = std::chrono::steady_clock::now();
  Messages().Submit(pending, coming, BatchWait());
  ChargeDatabaseTime(std::chrono::steady_clock::now() - waited_from);
  const bool repeated = pending.repeated;
  const int64_t id = pending.id;
  utils::Error err = std::move(pending.error);
  // A message its batch could not store still counts as an attempt; one
  // whose batch may have stored it does not.
  if (err && !repeated && *err != kBatchBusy) count_alone();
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

std::string VisiterMessage(const utils::Row& record) {
  utils::Row copy = record;
  copy["message"] =
      VisiterCopy(utils::Field(record, "message_type"), utils::Field(record, "message"));
  return utils::JsonWrite(utils::ToJson(copy));
}

utils::Error UpdateMsgToVisiter(const utils::Row& record, const std::string& visiter_id,
                                uint64_t visiter_seen, const Handle& tx) {
  utils::Row fields{{"update_time", std::to_string(utils::Time())},
                    {"message", VisiterMessage(record)}};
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
