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
struct StatementResult {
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

  utils::Error Begin();
  utils::Error Commit();
  utils::Error Rollback();
  bool InTransaction() const { return in_tx_; }

  // Sends one statement (printed in dev mode). A connection found gone before
  // the statement outside a transaction is reopened and the statement sent once more.
  // `write` (none for a read) is what the row caches are told it may change.
  StatementResult Run(std::string_view sql, const Write* write = nullptr);
  // Round trip to the server; reopens a dropped connection.
  utils::Error Ping();

 private:
  friend class Pool;
  explicit Connection(uint64_t generation) : generation_(generation) {}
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
};

using Handle = std::shared_ptr<Connection>;  // back to the pool when the last copy goes

// Whose fault a failed statement is. kConnection: the database could not be
// reached or stopped answering (cannot connect, connection lost or killed,
// read or write time-out, server shutting down, no connection from the pool);
// callers answer it as a passing outage and never show its text, which names
// hosts and sockets. kStatement: the database refused the statement itself.
enum class ErrorKind { kNone, kStatement, kConnection };
ErrorKind KindOfCode(unsigned code);
// The kind of an error text of this layer ("Error <code> (<state>): ..."); kNone
// for any other text.
ErrorKind KindOfError(std::string_view text);
// Connection-level failures met by statements of the calling thread so far: an
// action compares the count before and after to learn that an outage, not the
// data, made it fail.
uint64_t ConnectionFailuresOnThisThread();

// The refusal of an insert or update that has no column to write.
inline constexpr std::string_view kNothingToWrite = "没有可写入的字段";

// Reads the db_* settings, (re)opens the pool and pings the server once. An
// unreachable server is logged and start-up goes on; the pool keeps trying on
// every later use.
void Register();
// A pooled connection, or null with the connection error in err.
Handle Acquire(utils::Error* err = nullptr);

// The SQL text as the dev-mode printer shows it: values compared with or
// written to the columns `password` and `token` replaced by '***'.
std::string MaskSecrets(std::string_view sql);

// Installs a table's column list without asking the server (unit tests of the
// sql-only texts). The entry does not age; a failing statement still refreshes it.
void SetTableColumnsForTest(std::string_view table, std::vector<std::string> columns,
                            std::string pk);

// Tests only: statements that begin with `prefix` are not sent and fail with this
// code and error text, as if the server had; an empty prefix ends it.
void FailStatementsForTest(std::string prefix, unsigned code = 0, std::string error = {});

class DB;

// One assignment of an UPDATE's SET list or of an upsert's ON DUPLICATE KEY
// UPDATE list, beyond the plain column values of a row.
class Set {
 public:
  // column = 'value'
  static Set To(std::string_view column, std::string_view value);
  // column = column + n, counted by the database so concurrent writes all count.
  static Set Add(std::string_view column, int64_t n);
  // column = column + the value of `test` (1 or 0) on the first row `query`
  // selects, or + fallback when it selects none.
  static Set AddFirst(std::string_view column, const DB& query, const Cond& test, int64_t fallback);
  // column = source + n: another column of the same row, counted by the database.
  static Set AddOf(std::string_view column, std::string_view source, int64_t n);
  // column = the value `then` assigns when `test` holds for the row as it was
  // before this statement's earlier assignments, else the value `otherwise`
  // assigns (both name `column`).
  static Set If(std::string_view column, const Cond& test, const Set& then, const Set& otherwise);

  const std::string& column() const { return column_; }
  const std::string& sql() const { return sql_; }

 private:
  friend class DB;
  Set(std::string_view column, std::string value);
  std::string column_;
  std::string value_;  // the right-hand side
  std::string sql_;
};

class DB {
 public:
  DB& M(std::string_view table);
  DB& Field(std::string_view list);
  DB& Where(const Cond& cond);
  DB& Where(const utils::Value& cond);  // a map: equality terms
  DB& Where(const utils::Row& cond);    // same as the map form
  // Conditions are built as Cond, never pasted as text.
  DB& Where(const char* text) = delete;
  DB& Where(const std::string& text) = delete;
  DB& Where(const utils::Value& field, const utils::Value& value);
  DB& Where(const utils::Value& field, std::string_view op, const utils::Value& value);
  DB& Where(const utils::Value& field, std::string_view op, const utils::Value& low,
            const utils::Value& high);
  DB& Order(std::string_view text);
  DB& Group(std::string_view list);
  DB& Limit(const utils::Value& v);
  DB& Page(const utils::Value& v);
  DB& Orm(Handle h);

  // Reads.
  Result<utils::Rows> Select();
  Result<utils::Row> Find(const utils::Value& id = utils::Value());  // empty row: none
  Result<std::string> GetField(std::string_view name);
  Result<std::vector<std::string>> GetColumn(std::string_view name);
  Result<int64_t> Count();
  Result<double> Sum(std::string_view expr);

  // Writes. Insert answers the new row's id, the others the rows affected
  // (for an upsert: 1 per row added, 2 per row changed).
  Result<int64_t> Insert(const utils::Row& row);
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
  Result<uint64_t> Delete(const utils::Value& id = utils::Value());

  // Statements as text: every one of them that is not a plain read makes the
  // row caches start over (see write_scan.h).
  Result<utils::Rows> Query(std::string_view sql);
  Result<ExecResult> Exec(std::string_view sql);

  std::vector<std::string> GetTableField(bool pk = false);
  std::string GetPk();

  // The texts the statements above send (unit tests, the dev-mode printer).
  std::string SelectSql() const;
  std::string InsertSql(const utils::Row& row);
  std::string UpdateSql(const utils::Row& row, const std::vector<Set>& more = {});
  std::string UpdateFirstSql(const std::vector<Set>& sets);
  std::string UpsertSql(const utils::Row& row, const std::vector<Set>& on_duplicate) const;
  std::string DeleteSql() const;

  // What a write under the present table and conditions tells the row caches.
  Write WriteOf(std::vector<std::string> columns, bool adds_only) const;

  const std::string& table() const { return table_; }
  const std::string& where() const { return where_; }
  const std::string& field() const { return field_; }
  const std::string& order() const { return order_; }
  const std::string& group() const { return group_; }

 private:
  friend class Set;
  struct Columns;
  // A row's entries that are columns: (key, value) in the row's order.
  using Kept = std::vector<std::pair<const std::string*, const std::string*>>;
  // The table's columns from the cache; `row` (when given) lets a key that is
  // not a known column trigger one refresh, so a freshly added column is seen.
  // Never an empty list without an error: a write must not lose its columns.
  Columns TableColumns(const utils::Row* row, bool force_refresh);
  StatementResult Run(std::string_view sql, const Write* write);
  Result<utils::Rows> Read(std::string_view sql);
  void AddCondition(const std::string& cond, std::optional<int64_t> id = std::nullopt);
  std::string LimitClause() const;
  std::string UpdateText(const std::vector<std::pair<const std::string*, const std::string*>>& kept,
                         const std::vector<Set>& more) const;

  std::string table_;
  std::string where_;
  std::string field_ = "*";
  std::string order_;
  std::string group_;
  std::string join_;
  utils::Value limit_ = std::string();
  utils::Value page_ = std::string();
  Handle orm_;
  // The row every condition so far confines a write to, by `id`.
  std::optional<int64_t> row_id_;
};

}  // namespace models
