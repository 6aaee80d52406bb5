#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <future>
#include <list>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "models/db/db.h"
#include "models/db/outage_gate.h"
#include "models/db/row_cache.h"
#include "models/db/write_scan.h"
#include "utils/console.h"
#include "utils/settings.h"
#include "utils/sync.h"

namespace models {

void CountStatementSent();                                // db.cpp
bool AnsweredByHook(const Sql& sql, StatementResult& r);  // db.cpp

namespace {

using Clock = std::chrono::steady_clock;

// A connection idle for longer than this is pinged before it is handed out, so
// one dropped by the server's idle timeout is replaced before a statement fails.
constexpr auto kPingAfterIdle = std::chrono::seconds(30);

struct Settings {
  std::string host, user, password, name, socket;
  unsigned port = 3306;
  size_t max_open = 48;
  unsigned timeout_s = 10;
};

// A database that lately failed a try only after this long is tried once per
// this long until it answers again (see OutageGate).
constexpr auto kProbeEvery = std::chrono::seconds(1);

OutageGate& Gate() {
  static OutageGate* gate = new OutageGate(kProbeEvery);  // never destroyed, like the pool
  return *gate;
}

// A client-side failure (no answer from the server: CR_*) of a try begun at
// `began`. An error the server sent, even a statement's time-out, is an answer.
bool Unanswered(unsigned code) {
  return code >= CR_MIN_ERROR && code <= CR_MAX_ERROR;
}

void NoteFailure(Clock::time_point began) {
  const auto now = Clock::now();
  const bool was_shut = Gate().Shut();
  Gate().Failed(now, now - began);
  if (!was_shut && Gate().Shut())
    SPDLOG_WARN(
        "the database failed a try after {} ms: until it answers, requests are answered busy at "
        "once and one try a second goes to it",
        std::chrono::duration_cast<std::chrono::milliseconds>(now - began).count());
}

void NoteAnswer() {
  if (!Gate().Shut()) return;
  Gate().Answered();
  SPDLOG_INFO("the database answers again");
}

Settings ReadSettings() {
  const utils::Settings& config = utils::GetSettings();
  Settings s;
  s.host = config.db_host;
  s.port = static_cast<unsigned>(config.db_port);
  s.user = config.db_user;
  s.password = config.db_password;
  s.name = config.db_name;
  s.socket = config.db_socket;
  int64_t pool = config.db_pool;
  s.max_open = pool > 0 ? static_cast<size_t>(pool) : 48;
  s.timeout_s = static_cast<unsigned>(DbTimeout().count());
  return s;
}

}  // namespace

std::chrono::seconds DbTimeout() {
  const int64_t timeout = utils::GetSettings().db_timeout_s;
  return std::chrono::seconds(timeout > 0 ? std::min<int64_t>(timeout, 86400) : 10);
}

namespace {

void LibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

std::string ErrorText(MYSQL* m) {
  return "Error " + std::to_string(mysql_errno(m)) + " (" + mysql_sqlstate(m) +
         "): " + mysql_error(m);
}

// Errors after which the connection is no longer usable.
bool ConnectionBroken(unsigned code) {
  return KindOfCode(code) == ErrorKind::kConnection;
}

// Adds the time from its making to its end to the thread's database clock.
class Charged {
 public:
  Charged() : start_(std::chrono::steady_clock::now()) {}
  ~Charged() { ChargeDatabaseTime(std::chrono::steady_clock::now() - start_); }
  Charged(const Charged&) = delete;
  Charged& operator=(const Charged&) = delete;

 private:
  std::chrono::steady_clock::time_point start_;
};

// "max_statement_time=S" for a budget, in the server's fractional seconds.
// Rounded down to a few steps (halves of a second, tenths below one), so a
// statement's text repeats and its prepared form is found again; rounding
// down keeps the server giving up before the client.
std::string StatementTime(std::chrono::steady_clock::duration budget) {
  double seconds = ServerSeconds(budget);
  if (seconds >= 1)
    seconds = std::floor(seconds * 2) / 2;
  else if (seconds >= 0.1)
    seconds = std::floor(seconds * 10) / 10;
  char text[64];
  std::snprintf(text, sizeof text, "max_statement_time=%.3f", seconds);
  return text;
}

// Statements the server accepts after SET STATEMENT ... FOR: the builder's
// reads and writes. Session and transaction control go as they are.
bool Timeable(std::string_view sql) {
  size_t end = 0;
  while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
  std::string verb;
  for (char c : sql.substr(0, end))
    verb += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return verb == "SELECT" || verb == "INSERT" || verb == "UPDATE" || verb == "DELETE" ||
         verb == "REPLACE";
}

void PrintSql(std::string_view sql) {
  if (!utils::GetSettings().IsDev()) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  utils::Println(std::string("[ORM] ") + stamp + " " + MaskSecrets(sql));
}

}  // namespace

class Pool {
 public:
  static Pool& Get() {
    // Never destroyed: worker threads may still hold handles while the process exits.
    static Pool* pool = new Pool;
    return *pool;
  }

  void Configure(Settings s) {
    std::vector<Connection*> stale;
    {
      std::lock_guard lock(mu_);
      settings_ = std::move(s);
      configured_ = true;
      ++generation_;
      stale.swap(idle_);
      // Connections still handed out belong to the old generation and are
      // closed when they come back; they no longer count against the limit.
      open_ = 0;
    }
    cv_.notify_all();
    for (auto* c : stale) delete c;
  }

  Handle Acquire(utils::Error* err) {
    LibraryInit();
    const Charged charged;
    if (auto left = DeadlineScope::Remaining(); left && *left <= Clock::duration::zero()) {
      if (err) *err = std::string(kDeadlinePassed);
      return nullptr;
    }
    if (!Gate().MayTry(Clock::now())) {
      if (err) *err = "Error 2013 (HY000): the database has not answered lately";
      return nullptr;
    }
    Connection* conn = nullptr;
    {
      std::unique_lock lock(mu_);
      if (!configured_) {
        settings_ = ReadSettings();
        configured_ = true;
      }
      // A pool that stays exhausted fails the statement as a lost server
      // would, instead of holding the request worker without end; never past
      // the request's deadline.
      auto wait = std::chrono::milliseconds(std::max<int64_t>(0, utils::GetSettings().db_wait_ms));
      if (auto left = DeadlineScope::Remaining())
        wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(*left),
                          std::chrono::milliseconds(0), wait);
      const auto free = [&] { return !idle_.empty() || open_ < settings_.max_open; };
      bool got = free();
      if (!got) {
        ++stats_.waiting;
        const auto since = Clock::now();
        got = cv_.wait_for(lock, wait, free);
        --stats_.waiting;
        ++stats_.waits;
        stats_.waited += Clock::now() - since;
        if (!got) ++stats_.timeouts;
      }
      if (!got) {
        lock.unlock();
        SPDLOG_WARN("no free database connection within {} ms", wait.count());
        if (err)
          *err = "Error 2013 (HY000): no free database connection within " +
                 std::to_string(wait.count()) + " ms";
        return nullptr;
      }
      if (!idle_.empty()) {
        conn = idle_.back();
        idle_.pop_back();
      } else {
        ++open_;
        conn = new Connection(generation_);
      }
    }
    // Opening and pinging happen outside the lock: a slow server must not
    // hold up threads that could take an idle connection.
    utils::Error e;
    if (!conn->IsOpen())
      e = conn->Open();
    else if (Clock::now() - conn->last_used_ > kPingAfterIdle && mysql_ping(conn->mysql_) != 0) {
      conn->Close();
      e = conn->Open();
    }
    if (e) {
      Discard(conn);
      if (err) *err = e;
      return nullptr;
    }
    if (err) err->reset();
    return Handle(conn, [](Connection* c) { Pool::Get().Release(c); });
  }

  PoolStats Stats() {
    std::lock_guard lock(mu_);
    PoolStats s = stats_;
    s.open = open_;
    s.idle = idle_.size();
    s.max_open = settings_.max_open;
    return s;
  }

  Settings CurrentSettings(uint64_t* generation) {
    std::lock_guard lock(mu_);
    *generation = generation_;
    return settings_;
  }

 private:
  void Release(Connection* c) {
    // A transaction the caller left open must not leak into the next user.
    // (One that cannot be rolled back is closed, which the server rolls back.)
    if (c->in_tx_ && c->Rollback()) c->Close();
    if (c->IsOpen()) {
      std::unique_lock lock(mu_);
      if (c->generation_ == generation_ && idle_.size() < settings_.max_open) {
        c->last_used_ = Clock::now();
        idle_.push_back(c);
        lock.unlock();
        cv_.notify_one();
        return;
      }
    }
    Discard(c);
  }

  void Discard(Connection* c) {
    {
      std::lock_guard lock(mu_);
      if (c->generation_ == generation_) --open_;
    }
    cv_.notify_one();
    delete c;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Settings settings_;
  bool configured_ = false;
  uint64_t generation_ = 0;
  size_t open_ = 0;  // idle plus handed out, of the current generation
  std::vector<Connection*> idle_;
  PoolStats stats_;
};

PoolStats DatabasePoolStats() {
  return Pool::Get().Stats();
}

utils::Error ProbeDatabase(std::chrono::milliseconds bound) {
  // One probe at a time, on an outbound thread: a database that does not
  // answer holds that one thread, however often the question is asked, and
  // the askers wait only their bound.
  struct Probe {
    std::mutex mu;
    std::shared_future<utils::Error> running;
  };
  static Probe& probe = *new Probe;
  std::shared_future<utils::Error> answer;
  {
    std::lock_guard lock(probe.mu);
    const bool idle = !probe.running.valid() ||
                      probe.running.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    if (idle) {
      auto task = std::make_shared<std::packaged_task<utils::Error()>>([]() -> utils::Error {
        utils::Error err;
        Handle h = Pool::Get().Acquire(&err);
        if (!h) return err;
        return h->Ping();
      });
      probe.running = task->get_future().share();
      if (!utils::Go(utils::Pool::kOutbound, "database probe", utils::WhenFull::kDrop,
                     [task] { (*task)(); })) {
        probe.running = {};
        return std::string("no thread free to ask the database");
      }
    }
    answer = probe.running;
  }
  if (answer.wait_for(bound) != std::future_status::ready)
    return "no answer within " + std::to_string(bound.count()) + " ms";
  return answer.get();
}

// Statements prepared on one connection (MariaDB's binary protocol), keyed by
// their text with a "?" for each value: values travel apart from the text, so
// nothing is escaped, and a statement the server has parsed once is not parsed
// again. A text is prepared the second time the connection sends it, so a
// statement sent once (a back-office filter) costs no extra round trip. The
// handles go with the connection; the latest kKept are kept.
struct Connection::Prepared {
  static constexpr size_t kKept = 64;
  static constexpr size_t kSeen = 256;  // texts remembered as sent once

  MYSQL* mysql;
  std::list<std::pair<std::string, MYSQL_STMT*>> kept;  // latest used first
  std::unordered_map<std::string, std::list<std::pair<std::string, MYSQL_STMT*>>::iterator> index;
  std::unordered_set<std::string> seen;
  std::unordered_set<std::string> refused;  // texts the server would not prepare

  explicit Prepared(MYSQL* m) : mysql(m) {}
  ~Prepared() {
    for (auto& [text, stmt] : kept) mysql_stmt_close(stmt);
  }

  // The handle for `text` when it is prepared already or sent before (then
  // prepared now); null to send it as text. A failed prepare leaves its error
  // in `r` and answers null.
  MYSQL_STMT* For(const std::string& text, StatementResult& r) {
    if (auto it = index.find(text); it != index.end()) {
      kept.splice(kept.begin(), kept, it->second);
      return it->second->second;
    }
    if (refused.count(text)) return nullptr;
    if (seen.size() >= kSeen) seen.clear();
    if (seen.insert(text).second) return nullptr;
    MYSQL_STMT* stmt = mysql_stmt_init(mysql);
    if (!stmt) return nullptr;
    if (mysql_stmt_prepare(stmt, text.data(), text.size()) != 0) {
      r.code = mysql_stmt_errno(stmt);
      r.error = "Error " + std::to_string(r.code) + " (" + mysql_stmt_sqlstate(stmt) +
                "): " + mysql_stmt_error(stmt);
      mysql_stmt_close(stmt);
      // Not a statement the server prepares: it goes as text from now on.
      if (!ConnectionBroken(r.code)) {
        if (refused.size() >= kSeen) refused.clear();
        refused.insert(text);
        r = StatementResult();
      }
      return nullptr;
    }
    const my_bool update_max = 1;
    mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &update_max);
    if (kept.size() >= kKept) {
      mysql_stmt_close(kept.back().second);
      index.erase(kept.back().first);
      kept.pop_back();
    }
    kept.emplace_front(text, stmt);
    index[text] = kept.begin();
    return stmt;
  }

  void Drop(MYSQL_STMT* stmt) {
    for (auto it = kept.begin(); it != kept.end(); ++it)
      if (it->second == stmt) {
        index.erase(it->first);
        kept.erase(it);
        mysql_stmt_close(stmt);
        return;
      }
  }
};

namespace {

void StatementError(MYSQL_STMT* stmt, StatementResult& r) {
  r.code = mysql_stmt_errno(stmt);
  r.error = "Error " + std::to_string(r.code) + " (" + mysql_stmt_sqlstate(stmt) +
            "): " + mysql_stmt_error(stmt);
}

// Sends one prepared statement with its values (as text, which the server
// converts as it would a quoted literal) and reads its rows or counters into
// `r`, every value as text ("" for NULL), as the text protocol gives them.
// False when the statement failed (the error in `r`).
bool Execute(MYSQL_STMT* stmt, const std::vector<std::string>& values, StatementResult& r) {
  std::vector<MYSQL_BIND> params(values.size());
  std::vector<unsigned long> lengths(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    params[i] = MYSQL_BIND{};
    params[i].buffer_type = MYSQL_TYPE_STRING;
    params[i].buffer = const_cast<char*>(values[i].data());
    params[i].buffer_length = lengths[i] = values[i].size();
    params[i].length = &lengths[i];
  }
  if ((!params.empty() && mysql_stmt_bind_param(stmt, params.data())) ||
      mysql_stmt_execute(stmt) != 0) {
    StatementError(stmt, r);
    return false;
  }
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (!meta) {
    r.exec.affected = mysql_stmt_affected_rows(stmt);
    r.exec.insert_id = static_cast<int64_t>(mysql_stmt_insert_id(stmt));
    return true;
  }
  struct Meta {
    MYSQL_RES* res;
    ~Meta() { mysql_free_result(res); }
  } owned{meta};
  if (mysql_stmt_store_result(stmt) != 0) {
    StatementError(stmt, r);
    return false;
  }
  const unsigned n = mysql_num_fields(meta);
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  std::vector<std::string> names, buffers(n);
  std::vector<MYSQL_BIND> binds(n);
  std::vector<unsigned long> sizes(n);
  std::vector<my_bool> nulls(n), truncated(n);
  for (unsigned i = 0; i < n; ++i) {
    names.emplace_back(fields[i].name, fields[i].name_length);
    buffers[i].resize(std::max<unsigned long>(fields[i].max_length, 64) + 1);
    binds[i] = MYSQL_BIND{};
    binds[i].buffer_type = MYSQL_TYPE_STRING;
    binds[i].buffer = buffers[i].data();
    binds[i].buffer_length = buffers[i].size();
    binds[i].length = &sizes[i];
    binds[i].is_null = &nulls[i];
    binds[i].error = &truncated[i];
  }
  if (n && mysql_stmt_bind_result(stmt, binds.data())) {
    StatementError(stmt, r);
    mysql_stmt_free_result(stmt);
    return false;
  }
  r.rows.reserve(mysql_stmt_num_rows(stmt));
  int rc;
  while ((rc = mysql_stmt_fetch(stmt)) == 0 || rc == MYSQL_DATA_TRUNCATED) {
    utils::Row out;
    for (unsigned i = 0; i < n; ++i) {
      std::string value;
      if (!nulls[i] && sizes[i] > 0) {
        if (sizes[i] <= binds[i].buffer_length) {
          value.assign(buffers[i].data(), sizes[i]);
        } else {
          // Longer than its column's longest, as far as the client knew.
          value.resize(sizes[i]);
          MYSQL_BIND whole{};
          whole.buffer_type = MYSQL_TYPE_STRING;
          whole.buffer = value.data();
          whole.buffer_length = value.size();
          unsigned long got = 0;
          whole.length = &got;
          if (mysql_stmt_fetch_column(stmt, &whole, i, 0) != 0) {
            StatementError(stmt, r);
            mysql_stmt_free_result(stmt);
            return false;
          }
        }
      }
      out.insert_or_assign(names[i], std::move(value));
    }
    r.rows.push_back(std::move(out));
  }
  if (rc == 1) {
    StatementError(stmt, r);
    r.rows.clear();
    mysql_stmt_free_result(stmt);
    return false;
  }
  mysql_stmt_free_result(stmt);
  return true;
}

}  // namespace

Connection::Connection(uint64_t generation) : generation_(generation) {}

Connection::~Connection() {
  Close();
}

void Connection::Close() {
  // Prepared statements die with their connection, closed before it.
  prepared_.reset();
  if (mysql_) mysql_close(mysql_);
  mysql_ = nullptr;
}

utils::Error Connection::Open() {
  Close();
  uint64_t generation = 0;
  Settings s = Pool::Get().CurrentSettings(&generation);
  MYSQL* m = mysql_init(nullptr);
  if (!m) return "Error 2008: MySQL client ran out of memory";
  unsigned connect_timeout = 5;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  // A server that stops answering (locked, stalled, half gone) must not hold a
  // request forever: the statement fails as a lost connection, and the
  // connection is dropped and reopened on its next use.
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &s.timeout_s);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &s.timeout_s);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  // Non-strict on purpose (see db/schema.sql): over-long texts are cut, not refused.
  // The server gives a statement up a little before the client stops waiting
  // for it, so a write held up (by a lock, a slow disk) and then abandoned
  // does not land afterwards. That cannot cover a database that stops dead or
  // a commit whose answer is lost on the way: such a write may have landed
  // although the caller was told it failed, which is why sends carry a client
  // message id and a try again finds the stored message.
  const std::string init = "SET SESSION sql_mode='NO_ENGINE_SUBSTITUTION', " +
                           StatementTime(std::chrono::seconds(s.timeout_s));
  mysql_options(m, MYSQL_INIT_COMMAND, init.c_str());
  const char* host = s.socket.empty() ? s.host.c_str() : "localhost";
  const char* db = s.name.empty() ? nullptr : s.name.c_str();
  const auto began = Clock::now();
  if (!mysql_real_connect(m, host, s.user.c_str(), s.password.c_str(), db,
                          s.socket.empty() ? s.port : 0,
                          s.socket.empty() ? nullptr : s.socket.c_str(), 0)) {
    utils::Error e = ErrorText(m);
    if (Unanswered(mysql_errno(m))) NoteFailure(began);
    mysql_close(m);
    return e;
  }
  mysql_ = m;
  return std::nullopt;
}

utils::Error Connection::Ping() {
  if (mysql_ && mysql_ping(mysql_) == 0) return std::nullopt;
  if (in_tx_) {
    tx_lost_ = true;
    Close();
    return "Error 2006 (HY000): connection lost during a transaction";
  }
  return Open();
}

std::string QuoteOn(MYSQL* mysql, std::string_view value) {
  std::string out(value.size() * 2 + 2, '\0');
  out[0] = '\'';
  const unsigned long n =
      mysql_real_escape_string(mysql, out.data() + 1, value.data(), value.size());
  if (n == static_cast<unsigned long>(-1)) {
    // Not expected with utf8mb4; a hex literal needs no escaping in any mode.
    static constexpr char kHex[] = "0123456789ABCDEF";
    out = "X'";
    for (unsigned char c : value) {
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
    out.push_back('\'');
    return out;
  }
  out.resize(n + 1);
  out.push_back('\'');
  return out;
}

StatementResult Connection::Run(const Sql& statement, const Write* write) {
  const Charged charged;
  StatementResult r;
  const auto left = DeadlineScope::Remaining();
  // Ending a transaction is not the request's work: a rollback must reach the
  // server whatever time is left, or the next user would inherit it.
  const bool bounded = left && statement.head() != "ROLLBACK";
  if (bounded && *left <= std::chrono::steady_clock::duration::zero()) {
    r.code = CR_SERVER_LOST;
    r.error = std::string(kDeadlinePassed);
    return r;
  }
  for (int attempt = 0;; ++attempt) {
    // A resend that went through must not carry the first attempt's failure.
    r = StatementResult();
    if (tx_lost_) {
      r.code = CR_SERVER_LOST;
      r.error = "Error 2013 (HY000): connection lost during a transaction";
      return r;
    }
    if (!mysql_) {
      if (auto e = Open()) {
        r.code = CR_CONNECTION_ERROR;
        r.error = e;
        return r;
      }
    }
    auto quoted = [&] {
      // Quoted by this connection, whose escaping follows its sql_mode.
      return statement.Render([this](std::string_view value) { return QuoteOn(mysql_, value); });
    };
    if (utils::GetSettings().IsDev()) PrintSql(quoted());
    std::string prefix;
    const bool timeable = Timeable(statement.head());
    if (bounded && timeable) {
      const auto now_left = DeadlineScope::Remaining().value_or(*left);
      prefix = "SET STATEMENT " + StatementTime(now_left) + " FOR ";
    }
    // The builder's reads and writes with values go prepared (see Prepared).
    MYSQL_STMT* stmt = nullptr;
    if (timeable && !statement.values().empty()) {
      if (!prepared_) prepared_ = std::make_unique<Prepared>(mysql_);
      const std::string shape =
          prefix + statement.Render([](std::string_view) { return std::string("?"); });
      const auto began = Clock::now();
      stmt = prepared_->For(shape, r);
      if (r.error) {
        // The prepare itself met a broken connection.
        if (Unanswered(r.code)) NoteFailure(began);
        Close();
        if (in_tx_)
          tx_lost_ = true;
        else if (r.code == CR_SERVER_GONE_ERROR && attempt == 0) {
          r = StatementResult{};
          continue;
        }
        return r;
      }
    }
    CountStatementSent();
    const auto began = Clock::now();
    bool failed = false;
    if (stmt) {
      failed = !Execute(stmt, statement.values(), r);
      // A handle that failed once is prepared afresh when needed again.
      if (failed && !ConnectionBroken(r.code)) prepared_->Drop(stmt);
    } else {
      const std::string text = prefix + quoted();
      if (mysql_real_query(mysql_, text.data(), text.size()) != 0) {
        r.code = mysql_errno(mysql_);
        r.error = ErrorText(mysql_);
        failed = true;
      }
    }
    if (failed) {
      if (Unanswered(r.code))
        NoteFailure(began);
      else
        NoteAnswer();
      if (ConnectionBroken(r.code)) {
        Close();
        if (in_tx_) tx_lost_ = true;
        // Gone between statements means the statement never ran: safe to resend.
        else if (r.code == CR_SERVER_GONE_ERROR && attempt == 0) {
          r = StatementResult{};  // the resend's outcome is the statement's
          continue;
        }
      }
      // A lost reply may hide a write that happened.
      NoteWritten(write);
      return r;
    }
    if (stmt) {
      NoteAnswer();
      NoteWritten(write);
      return r;
    }
    break;
  }
  NoteAnswer();
  NoteWritten(write);
  MYSQL_RES* res = mysql_store_result(mysql_);
  if (!res) {
    if (mysql_field_count(mysql_) != 0) {
      r.code = mysql_errno(mysql_);
      r.error = ErrorText(mysql_);
      if (ConnectionBroken(r.code)) Close();
      return r;
    }
    r.exec.affected = mysql_affected_rows(mysql_);
    r.exec.insert_id = static_cast<int64_t>(mysql_insert_id(mysql_));
    return r;
  }
  unsigned n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  std::vector<std::string> names;
  names.reserve(n);
  for (unsigned i = 0; i < n; ++i) names.emplace_back(fields[i].name, fields[i].name_length);
  r.rows.reserve(mysql_num_rows(res));
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    unsigned long* lengths = mysql_fetch_lengths(res);
    utils::Row out;
    for (unsigned i = 0; i < n; ++i)
      out.insert_or_assign(names[i], row[i] ? std::string(row[i], lengths[i]) : std::string());
    r.rows.push_back(std::move(out));
  }
  mysql_free_result(res);
  return r;
}

utils::Error Connection::Begin() {
  if (in_tx_) return "a transaction is already open on this connection";
  auto r = Run(Sql("START TRANSACTION"));
  if (!r.error) in_tx_ = true;
  return r.error;
}

void Connection::NoteWritten(const Write* write) {
  if (!write) return;
  NoteWrite(*write);
  // Another connection may read the old row again before the commit: the
  // caches forget once more when the transaction's writes become visible.
  if (in_tx_) tx_writes_.push_back(*write);
}

utils::Error Connection::Commit() {
  if (!in_tx_) return "no transaction is open on this connection";
  // A test's fault may fail the commit: nothing of the transaction lands.
  if (StatementResult faked; AnsweredByHook(Sql("COMMIT"), faked) && faked.error) {
    if (Rollback()) Close();
    return faked.error;
  }
  auto r = Run(Sql("COMMIT"));
  in_tx_ = false;
  tx_lost_ = false;
  // A commit that failed (or was never sent, past the deadline) must not leave
  // the transaction open for the next user: the server rolls back with the
  // connection.
  if (r.error) Close();
  for (const auto& write : tx_writes_) NoteWrite(write);
  tx_writes_.clear();
  return r.error;
}

utils::Error Connection::Rollback() {
  if (!in_tx_) return "no transaction is open on this connection";
  // A transaction whose connection was lost is already rolled back by the server.
  tx_writes_.clear();
  if (tx_lost_) {
    in_tx_ = tx_lost_ = false;
    return std::nullopt;
  }
  auto r = Run(Sql("ROLLBACK"));
  in_tx_ = false;
  // The server ends the transaction with the connection instead.
  if (r.error) Close();
  return r.error;
}

void Register() {
  LibraryInit();
  Pool::Get().Configure(ReadSettings());
  ForgetAllTableColumns();
  ForgetAllRowCaches();
  utils::Error err;
  Handle h = Acquire(&err);
  if (h) err = h->Ping();
  if (err) {
    SPDLOG_ERROR("register db Ping `default`, {}", *err);
    utils::Println("register db Ping `default`, " + *err);
  }
}

Handle Acquire(utils::Error* err) {
  return Pool::Get().Acquire(err);
}

}  // namespace models
