#pragma once
// The query builder every model goes through, and the MariaDB connection pool
// under it. A `DB` is a throw-away record per statement (or per short chain of
// statements); connections are shared by all worker threads through the pool.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/db/columns.h"
#include "models/db/errors.h"
#include "models/db/result.h"
#include "models/db/row_cache.h"
#include "models/db/sql.h"
#include "utils/value.h"

struct st_mysql;

namespace models {

struct ExecResult {
  uint64_t affected = 0;
  int64_t insert_id = 0;
};

// What one statement gave back: rows (when it produces a result set), the
// write counters, or the database's error with its code.
struct [[nodiscard]] StatementResult {
  utils::Rows rows;
  ExecResult exec;
  unsigned code = 0;  // 0 on success
  utils::Error error;
};

// One client connection. Opened by the pool; reopened on the next use after
// the server dropped it (but never silently in the middle of a transaction).
class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  [[nodiscard]] utils::Error Begin();
  [[nodiscard]] utils::Error Commit();
  [[nodiscard]] utils::Error Rollback();
  bool InTransaction() const { return in_tx_; }

  // Sends one statement (printed in dev mode). A connection found gone before
  // the statement outside a transaction is reopened and the statement sent once more.
  // `write` (none for a read) is what the row caches are told it may change.
  StatementResult Run(const Sql& sql, const Write* write = nullptr);
  // Round trip to the server; reopens a dropped connection.
  [[nodiscard]] utils::Error Ping();

 private:
  friend class Pool;
  explicit Connection(uint64_t generation);
  utils::Error Open();
  void Close();
  bool IsOpen() const { return mysql_ != nullptr; }
  // Tells the row caches what a write statement may have changed.
  void NoteWritten(const Write* write);

  st_mysql* mysql_ = nullptr;
  uint64_t generation_;
  bool in_tx_ = false;
  // The server lost the connection while a transaction was open: every
  // statement fails until the caller ends the transaction.
  bool tx_lost_ = false;
  std::vector<Write> tx_writes_;  // noted again at COMMIT
  std::chrono::steady_clock::time_point last_used_{};
  // The statements prepared on this connection (pool.cpp); they go with it.
  struct Prepared;
  std::unique_ptr<Prepared> prepared_;
};

using Handle = std::shared_ptr<Connection>;  // back to the pool when the last copy goes

// The connection pool as it stands, for the metrics.
struct PoolStats {
  size_t open = 0;  // connections open (idle ones included)
  size_t idle = 0;
  size_t max_open = 0;                            // db_pool
  size_t waiting = 0;                             // threads waiting for a connection now
  uint64_t waits = 0;                             // takes that had to wait, since the start
  uint64_t timeouts = 0;                          // of which gave up after db_wait_ms
  std::chrono::steady_clock::duration waited{0};  // their waits, all together
};
PoolStats DatabasePoolStats();
// Whether the database answers a ping within `bound`: nothing when it does,
// else why not. Concurrent callers share one probe.
[[nodiscard]] utils::Error ProbeDatabase(std::chrono::milliseconds bound);

// Connection-level failures met by statements of the calling thread so far: an
// action compares the count before and after to learn that an outage, not the
// data, made it fail.
uint64_t ConnectionFailuresOnThisThread();

// A statement met after its request's deadline (see DeadlineScope): not sent,
// and answered as a lost connection.
inline constexpr std::string_view kDeadlinePassed =
    "Error 2013 (HY000): the request's time for the database ran out";

// The refusal of an insert or update that has no column to write.
inline constexpr std::string_view kNothingToWrite = "没有可写入的字段";

// Reads the db_* settings, (re)opens the pool and pings the server once. An
// unreachable server is logged and start-up goes on; the pool keeps trying on
// every later use.
void Register();
// A pooled connection, or null with the connection error in err.
Handle Acquire(utils::Error* err = nullptr);

// The literal `value` makes on this client connection: mysql_real_escape_string,
// which follows the session's NO_BACKSLASH_ESCAPES.
std::string QuoteOn(st_mysql* mysql, std::string_view value);

// The SQL text as the dev-mode printer shows it: values compared with or
// written to the columns `password` and `token` replaced by '***'.
std::string MaskSecrets(std::string_view sql);

// The seam through which tests stand in for the server: a hook sees every
// statement (and every COMMIT, which it may only fail) before it is sent
// and, by returning true, answers it in the server's place with `r`. The
// server never installs one; tests link theirs (tests/support/db_fault).
// Null removes it.
using StatementHook = bool (*)(const Sql& sql, StatementResult& r);
void SetStatementHook(StatementHook hook);

class DB;

// One assignment of an UPDATE's SET list or of an upsert's ON DUPLICATE KEY
// UPDATE list, beyond the plain column values of a row. Its names are checked
// against the table when the statement is sent.
class Set {
 public:
  // column = 'value'
  static Set To(std::string_view column, std::string_view value);
  // column = column + n, counted by the database so concurrent writes all count.
  static Set Add(std::string_view column, int64_t n);
  // column = source + n: another column of the same row, counted by the database.
  static Set AddOf(std::string_view column, std::string_view source, int64_t n);
  // column = the value `then` assigns when `test` holds for the row as it was
  // before this statement's earlier assignments, else the value `otherwise`
  // assigns (both name `column`).
  static Set If(std::string_view column, const Cond& test, const Set& then, const Set& otherwise);
  // column = what `branches` assign (each names `column`) on the row whose
  // `key` holds the branch's value; every other row keeps its value. Several
  // rows changed in one statement, each its own way.
  static Set Case(std::string_view column, std::string_view key,
                  const std::vector<std::pair<std::string, Set>>& branches);
  // column = column + the value the upsert's row brought for it: counters of
  // several rows of one multi-row upsert, each raised by its own amount.
  static Set AddInserted(std::string_view column);

  const std::string& column() const { return column_; }
  // The text as DisplayQuote shows it (tests).
  std::string sql() const { return sql_.Display(); }

 private:
  friend class DB;
  Set(std::string_view column, Sql value, std::vector<std::string> columns);
  std::string column_;
  Sql value_;  // the right-hand side
  Sql sql_;
  std::vector<std::string> columns_;  // of the written table, `column` first
  utils::Error error_;
};

// The database time the statements of one request share. Set where an action
// runs; while one is open on a thread, the wait for a pooled connection and
// each statement's time on the server (max_statement_time) take only what is
// left, and a statement met after it is spent fails without being sent, as a
// lost connection would. The time counts while the thread waits for the
// database only (a connection, a statement), not while the request does work
// of its own. Scopes nest; an inner one never outlasts the outer. Threads
// without a scope (side work, start-up) give each statement the whole
// db_timeout_s.
class DeadlineScope {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DeadlineScope(Clock::duration budget);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

  // What is left of the innermost scope on this thread (zero or less: spent);
  // nothing outside every scope.
  static std::optional<Clock::duration> Remaining();

 private:
  std::optional<Clock::time_point> outer_;
};

// Time this thread waited while another stored its write (a message's
// batch): it counts against the thread's DeadlineScope like a statement's.
void ChargeDatabaseTime(std::chrono::steady_clock::duration waited);

// db_timeout_s as read from the settings (10 when it is not a positive number,
// a day at most).
std::chrono::seconds DbTimeout();

// The seconds the server may spend on a statement that has `budget` left: a
// little under it, so that the server gives the statement up before the client
// does and a write held up past it does not land later (see the pool's
// connection options for what this cannot cover).
double ServerSeconds(std::chrono::steady_clock::duration budget);

// Statements this thread handed towards a connection (or to the test fault),
// counted before the pool is asked: tests see that a refused statement was
// never sent.
uint64_t StatementsOnThisThread();

class DB {
 public:
  DB& M(std::string_view table);
  // A SELECT list (see parseField); a list parseField refuses fails the statement.
  DB& Field(std::string_view list);
  DB& Where(const Cond& cond);
  // column = value, for a value that is one text or number.
  DB& Where(std::string_view column, const utils::Value& value);
  DB& Where(std::string_view column, Op op, const utils::Value& value);
  // Adds a term to the ORDER BY.
  DB& Order(std::string_view column, Dir dir);
  DB& Order(const Ordering& terms);
  // A comma list of columns.
  DB& Group(std::string_view list);
  DB& Limit(const utils::Value& v);
  DB& Page(const utils::Value& v);
  // Reads through this index only (FORCE INDEX): for a look back whose ORDER
  // BY only that index serves, which the optimizer may not see when its
  // statistics lag behind a growing table.
  DB& Index(std::string_view name);
  DB& Orm(Handle h);

  // Reads. Every name the statement uses (table, columns, aliases) is checked
  // against the table's columns first: an unknown one fails with
  // kUnknownColumn and nothing is sent.
  Result<utils::Rows> Select();
  Result<utils::Row> Find(const utils::Value& id = utils::Value());  // empty row: none
  Result<std::string> GetField(std::string_view name);
  Result<std::vector<std::string>> GetColumn(std::string_view name);
  Result<int64_t> Count();
  Result<double> Sum(std::string_view column);

  // Writes. Insert answers the new row's id, the others the rows affected
  // (for an upsert: 1 per row added, 2 per row changed).
  Result<int64_t> Insert(const utils::Row& row);
  // One INSERT of several rows: their keys that are columns, in one column
  // list; a row without one of them gets the column's default. Answers the id
  // the first row took (what the others took depends on the server's
  // auto-increment settings) and the rows added.
  Result<ExecResult> InsertAll(const utils::Rows& rows);
  // The row's column keys, then `more`; "更新条件不存在" without a condition.
  Result<uint64_t> Update(const utils::Row& row, const std::vector<Set>& more = {});
  // Applies `sets` to the first row, in the Order given, that the conditions
  // select, and answers its primary key (0: no row was changed). Choosing and
  // changing are one statement: two callers never both change a row past a
  // condition that only one of them could meet.
  Result<int64_t> UpdateFirst(const std::vector<Set>& sets);
  // INSERT of the row; when its unique key exists already, the `on_duplicate`
  // assignments instead.
  Result<uint64_t> Upsert(const utils::Row& row, const std::vector<Set>& on_duplicate);
  // Upsert of several rows in one statement (a key missing from a row: the
  // column's default; see AddInserted).
  Result<uint64_t> UpsertAll(const utils::Rows& rows, const std::vector<Set>& on_duplicate);
  Result<uint64_t> Delete(const utils::Value& id = utils::Value());

  // Statements as text: every one of them that is not a plain read makes the
  // row caches start over (see write_scan.h). The text is the caller's own,
  // never built from outside input; values go in through Sql.
  Result<utils::Rows> Query(std::string_view sql);
  Result<utils::Rows> Query(const Sql& sql);
  Result<ExecResult> Exec(std::string_view sql);

  // Why the statement must not be sent: a name refused while it was built, or
  // one that is not a column (or alias) of its table; `sets` add theirs. Every
  // statement above asks first; a sub-select composed with Sql asks here.
  [[nodiscard]] utils::Error Check(const std::vector<Set>& sets = {});

  std::vector<std::string> GetTableField(bool pk = false);
  std::string GetPk();

  // The statement Select sends, its values still apart (a sub-select of Query).
  Sql SelectStatement() const;
  // The texts the statements above send, as DisplayQuote shows them (tests).
  std::string SelectSql() const { return SelectStatement().Display(); }
  std::string InsertSql(const utils::Row& row);
  std::string UpdateSql(const utils::Row& row, const std::vector<Set>& more = {});
  std::string UpdateFirstSql(const std::vector<Set>& sets);
  std::string UpsertSql(const utils::Row& row, const std::vector<Set>& on_duplicate) const;
  std::string InsertAllSql(const utils::Rows& rows);
  std::string UpsertAllSql(const utils::Rows& rows, const std::vector<Set>& on_duplicate) const;
  std::string DeleteSql() const;

  // What a write under the present table and conditions tells the row caches.
  Write WriteOf(std::vector<std::string> columns, bool adds_only) const;

  const std::string& table() const { return table_; }
  std::string where() const { return where_.Display(); }
  const std::string& field() const { return field_; }
  const std::string& order() const { return order_; }
  const std::string& group() const { return group_; }

 private:
  struct Columns;
  // A row's entries that are columns: (key, value) in the row's order.
  using Kept = std::vector<std::pair<const std::string*, const std::string*>>;
  // The table's columns from the cache; `keys` (when given) lets a name that is
  // not a known column trigger one refresh, so a freshly added column is seen.
  // Never an empty list without an error: a write must not lose its columns.
  Columns TableColumns(const std::vector<std::string>* keys, bool force_refresh);
  utils::Error CheckNames(const std::vector<std::string>& names);
  // Those of `keys` that are columns of `cols`, in order; none when `cols` failed.
  static std::vector<std::string> KnownOf(const Columns& cols,
                                          const std::vector<std::string>& keys);
  StatementResult Run(const Sql& sql, const Write* write);
  Result<utils::Rows> Read(const Sql& sql);
  void AddCondition(const Sql& cond, std::optional<int64_t> id = std::nullopt);
  void Refuse();
  std::string LimitClause() const;
  Sql InsertStatement(const Kept& kept) const;
  Sql UpdateStatement(const Kept& kept, const std::vector<Set>& more) const;
  Sql UpdateFirstStatement(const std::vector<Set>& sets, const std::string& pk) const;
  Sql UpsertStatement(const utils::Row& row, const std::vector<Set>& on_duplicate) const;
  Sql InsertAllStatement(const std::vector<std::string>& columns, const utils::Rows& rows) const;
  Sql UpsertAllStatement(const utils::Rows& rows, const std::vector<Set>& on_duplicate) const;
  Sql DeleteStatement() const;
  std::string TableName() const;

  std::string table_;
  Sql where_;
  std::string field_ = "*";
  std::string index_;  // quoted, or empty
  std::string order_;
  std::string group_;
  utils::Value limit_ = std::string();
  utils::Value page_ = std::string();
  Handle orm_;
  // The row every condition so far confines a write to, by `id`.
  std::optional<int64_t> row_id_;
  // Every name the statement uses, checked against the table before it is sent.
  std::vector<std::string> names_;
  std::vector<std::string> aliases_;  // of the field list
  utils::Error refused_;              // a name or value refused while building
};

}  // namespace models
