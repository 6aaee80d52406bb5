/*
 * Builds and runs SQL for one table at a time. M resets the builder. Field, Where, Order, Group,
 * Index, Limit and Page add clauses and collect every name they use. A step meeting an unusable
 * name only records a refusal. The terminal call (Select, Count, Insert, Update, Delete and the
 * others) checks all collected names against the cached column list, returns any refusal, and
 * otherwise sends one statement through Run. Run applies this thread's database deadline, a test
 * hook, a bound Orm connection or a pooled one. Writes failing with ER_BAD_FIELD_ERROR are resent
 * once with a freshly listed column list.
 */
#include "models/db/db.h"

#include <errmsg.h>
#include <mysqld_error.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cstdlib>
#include <set>

#include "models/db/write_scan.h"
#include "utils/common.h"

namespace models {

namespace {

using Clock = std::chrono::steady_clock;

// Null in the server: only tests install one (see SetStatementHook).
std::atomic<StatementHook> statement_hook{nullptr};

// Per-thread counters, read back through ConnectionFailuresOnThisThread and
// StatementsOnThisThread; other threads never see them.
thread_local uint64_t connection_failures = 0;
thread_local uint64_t statements_sent = 0;
// The deadline of the innermost DeadlineScope, on this thread's database
// clock: a clock that moves only while the thread waits for a pooled
// connection or for a statement, so work of the request's own (hashing, an
// outside service) does not eat into the time its statements share.
thread_local std::optional<Clock::time_point> deadline;
// Grows only by the waits passed to ChargeDatabaseTime. DatabaseNow makes the sum a time_point
// from the clock's epoch, so it compares only with values of this same thread: after two charges
// of 30ms it reads epoch plus 60ms.
thread_local Clock::duration database_time{0};

Clock::time_point DatabaseNow() {
  return Clock::time_point(database_time);
}

// Text, integer, double or bool. Anything else, such as an absent value, a list or a map, is
// refused by Where.
bool Scalar(const utils::Value& v) {
  return v.IsText() || v.IsInt() || v.IsDouble() || v.IsBool();
}

}  // namespace

bool AnsweredByHook(const Sql& sql, StatementResult& r) {
  // Without a hook this returns false, and the caller sends the statement itself.
  auto hook = statement_hook.load(std::memory_order_relaxed);
  return hook && hook(sql, r);
}

void SetStatementHook(StatementHook hook) {
  statement_hook.store(hook, std::memory_order_relaxed);
}

uint64_t ConnectionFailuresOnThisThread() {
  return connection_failures;
}

uint64_t StatementsOnThisThread() {
  return statements_sent;
}

void CountStatementSent() {
  ++statements_sent;
}

void ChargeDatabaseTime(std::chrono::steady_clock::duration waited) {
  database_time += waited;
}

// The new deadline is never later than the enclosing one. For example, an outer deadline at 500ms
// on this thread's database clock, with the clock at 100ms and a budget of 1s, keeps 500ms.
DeadlineScope::DeadlineScope(Clock::duration budget) : outer_(deadline) {
  const Clock::time_point mine = DatabaseNow() + budget;
  deadline = outer_ ? std::min(*outer_, mine) : mine;
}

// Restores the enclosing deadline, so scopes must end in the reverse order of their creation.
DeadlineScope::~DeadlineScope() {
  deadline = outer_;
}

std::optional<DeadlineScope::Clock::duration> DeadlineScope::Remaining() {
  if (!deadline) return std::nullopt;
  // Negative once the deadline has passed; Run treats zero or less as expired.
  return *deadline - DatabaseNow();
}

// Worked values: a budget of 5s gives 4.5, 20s gives 19 (the margin is capped at 1s), and 0 gives
// the floor of 0.001.
double ServerSeconds(std::chrono::steady_clock::duration budget) {
  using Seconds = std::chrono::duration<double>;
  const double total = std::chrono::duration_cast<Seconds>(budget).count();
  // A tenth is ample for the answer to travel back; past a second it is waste.
  const double margin = std::min(total / 10, 1.0);
  return std::max(total - margin, 0.001);
}

// Either list is set and error is empty, or list is null and error says why; names() and pk()
// dereference list, so they may be called only without an error.
struct DB::Columns {
  std::shared_ptr<const ColumnList> list;
  utils::Error error;  // why there is no list

  const std::vector<std::string>& names() const { return list->names; }
  const std::string& pk() const { return list->pk; }
};

// Every clause, name, alias, refusal and row id from a previous statement is dropped, so M must
// come before the other builder calls; only the Orm handle survives.
DB& DB::M(std::string_view table) {
  // A new statement on the same connection (Orm), if one was given.
  Handle orm = std::move(orm_);
  *this = DB();
  orm_ = std::move(orm);
  table_ = table;
  return *this;
}

// Only the first refusal is kept; it stops the terminal call before anything is sent.
void DB::Refuse() {
  if (!refused_) refused_ = std::string(kUnknownColumn);
}

// On a parse error the previous field list stays and the statement is refused. The parsed columns
// are added to the checked names, while the aliases replace earlier ones and are exempt from the
// column check.
DB& DB::Field(std::string_view list) {
  FieldList parsed = parseField(list);
  if (parsed.error) {
    Refuse();
    return *this;
  }
  field_ = std::move(parsed.sql);
  names_.insert(names_.end(), parsed.columns.begin(), parsed.columns.end());
  aliases_ = std::move(parsed.aliases);
  return *this;
}

// The first condition opens the WHERE clause and later ones are joined with AND. row_id_ keeps the
// first id any condition names, and WriteOf passes it on for updates and deletes.
void DB::AddCondition(const Sql& cond, std::optional<int64_t> id) {
  if (cond.empty()) return;
  where_.Add(where_.empty() ? " WHERE " : " AND ");
  where_.Add(cond);
  // Conditions are joined with AND: one of them naming a row is enough.
  if (!row_id_) row_id_ = id;
}

DB& DB::Where(const Cond& cond) {
  if (cond.error()) Refuse();
  names_.insert(names_.end(), cond.columns().begin(), cond.columns().end());
  AddCondition(cond.statement(), cond.id());
  return *this;
}

DB& DB::Where(std::string_view column, const utils::Value& value) {
  return Where(column, Op::kEq, value);
}

// The condition is still built from the value's string form, but the refusal makes the terminal
// call return before sending it.
DB& DB::Where(std::string_view column, Op op, const utils::Value& value) {
  // A list or a map is no value to compare with: Cond::In says what it means.
  if (!Scalar(value)) Refuse();
  return Where(Cond::Compare(column, op, utils::GetString(value)));
}

// Terms are joined with commas in call order; a bad name adds no term and refuses the statement.
DB& DB::Order(std::string_view column, Dir dir) {
  const auto name = QuoteName(column);
  if (!name) {
    Refuse();
    return *this;
  }
  names_.emplace_back(column);
  order_ += (order_.empty() ? "" : ",") + *name + (dir == Dir::kAsc ? " ASC" : " DESC");
  return *this;
}

DB& DB::Order(const Ordering& terms) {
  for (const auto& term : terms) Order(term.column, term.dir);
  return *this;
}

// Stops at the first unusable name; the columns before it stay in group_, but the refusal blocks
// the statement.
DB& DB::Group(std::string_view list) {
  for (const auto& raw : utils::Split(list, ',')) {
    const std::string column = utils::Trim(raw);
    const auto name = QuoteName(column);
    if (!name) {
      Refuse();
      return *this;
    }
    names_.push_back(column);
    group_ += (group_.empty() ? "" : ",") + *name;
  }
  return *this;
}

DB& DB::Limit(const utils::Value& v) {
  limit_ = v;
  return *this;
}

DB& DB::Index(std::string_view name) {
  if (auto quoted = QuoteName(name))
    index_ = *quoted;
  else
    Refuse();
  return *this;
}

DB& DB::Page(const utils::Value& v) {
  page_ = v;
  return *this;
}

DB& DB::Orm(Handle h) {
  orm_ = std::move(h);
  return *this;
}

// Worked values: limit "20" with no page gives " LIMIT 20". Page 3 with limit 20 gives " LIMIT
// 40,20". Page 2 with no limit uses 10000 rows a page, giving " LIMIT 10000,10000". Neither gives
// "".
std::string DB::LimitClause() const {
  std::string page = utils::GetString(page_);
  std::string limit = utils::GetString(limit_);
  // Page and limit often come straight from a form: only their numbers reach the SQL.
  int64_t count = utils::GetInt(limit);
  if (utils::Empty(page)) return utils::Empty(limit) ? "" : " LIMIT " + std::to_string(count);
  if (utils::Empty(limit)) count = 10000;
  return " LIMIT " + std::to_string(count * (utils::GetInt(page) - 1)) + "," +
         std::to_string(count);
}

std::string DB::TableName() const {
  // An unusable table name is refused by Check before any statement is sent.
  return QuoteName(table_).value_or("``");
}

// The deadline is tested first, so an expired request sends nothing, not even to the hook. A bound
// Orm handle keeps the statement on its connection; otherwise a pooled handle is taken, and
// Acquire's error is kept when none is available. Only connection-kind errors are counted and
// logged.
StatementResult DB::Run(const Sql& sql, const Write* write) {
  StatementResult r;
  if (auto left = DeadlineScope::Remaining(); left && *left <= Clock::duration::zero()) {
    r.code = CR_SERVER_LOST;
    r.error = std::string(kDeadlinePassed);
  } else if (auto hook = statement_hook.load(std::memory_order_relaxed); hook && hook(sql, r)) {
    ++statements_sent;  // answered in the server's place: it counts as sent
  } else if (orm_) {
    r = orm_->Run(sql, write);
  } else if (Handle h = Acquire(&r.error)) {
    r = h->Run(sql, write);
  } else {
    r.code = CR_CONNECTION_ERROR;
  }
  if (r.error && KindOfCode(r.code) == ErrorKind::kConnection) {
    ++connection_failures;
    SPDLOG_ERROR("database unavailable: {}", *r.error);
  }
  return r;
}

Result<utils::Rows> DB::Read(const Sql& sql) {
  auto r = Run(sql, nullptr);
  if (r.error) return {{}, std::move(r.error)};
  return {std::move(r.rows), std::nullopt};
}

Result<utils::Rows> DB::Query(std::string_view sql) {
  return Query(Sql(std::string(sql)));
}

// When RawWrite yields a Write for the statement's head, that Write goes with the statement.
Result<utils::Rows> DB::Query(const Sql& sql) {
  auto write = RawWrite(sql.head());
  auto r = Run(sql, write ? &*write : nullptr);
  if (r.error) return {{}, std::move(r.error)};
  return {std::move(r.rows), std::nullopt};
}

Result<ExecResult> DB::Exec(std::string_view sql) {
  auto write = RawWrite(sql);
  auto r = Run(Sql(std::string(sql)), write ? &*write : nullptr);
  if (r.error) return {{}, std::move(r.error)};
  return {r.exec, std::nullopt};
}

// Aliases named in Field are not columns and are skipped. The remaining names are passed as keys,
// so one the cache has not met forces a fresh listing before it is refused. The first name still
// unknown after that refuses the statement.
utils::Error DB::CheckNames(const std::vector<std::string>& names) {
  if (!QuoteName(table_)) return std::string(kUnknownColumn);
  std::vector<std::string> columns;
  for (const auto& n : names)
    if (std::find(aliases_.begin(), aliases_.end(), n) == aliases_.end()) columns.push_back(n);
  if (columns.empty()) return std::nullopt;
  auto cols = TableColumns(&columns, false);
  if (cols.error) return cols.error;
  for (const auto& n : columns) {
    if (cols.list->known.count(n)) continue;
    // The name may have come from outside: it is logged, never answered.
    SPDLOG_WARN("refused a statement on `{}`: {:.64} is not one of its columns", table_, n);
    return std::string(kUnknownColumn);
  }
  return std::nullopt;
}

// Checks come in order: the builder's refusal, then each Set's own error, then every collected and
// Set-read name together.
utils::Error DB::Check(const std::vector<Set>& sets) {
  if (refused_) return refused_;
  std::vector<std::string> names = names_;
  for (const Set& set : sets) {
    if (set.error_) return set.error_;
    names.insert(names.end(), set.columns_.begin(), set.columns_.end());
  }
  return CheckNames(names);
}

// Clauses follow the order SQL requires: index hint, WHERE, GROUP BY, ORDER BY, then LIMIT.
Sql DB::SelectStatement() const {
  Sql sql("SELECT " + field_ + " FROM " + TableName() + " ");
  if (!index_.empty()) sql.Add("FORCE INDEX (" + index_ + ") ");
  sql.Add(where_);
  if (!group_.empty()) sql.Add(" GROUP BY " + group_);
  if (!order_.empty()) sql.Add(" ORDER BY " + order_);
  return sql.Add(LimitClause());
}

// With no table this returns an empty result and no error, and nothing is sent.
Result<utils::Rows> DB::Select() {
  if (utils::Empty(table_)) return {};
  if (auto err = Check()) return {{}, std::move(err)};
  return Read(SelectStatement());
}

// A given id adds primary key = id to the existing conditions. The limit is forced to 1,
// overriding any Limit call, while a Page still applies. No matching row gives an empty row
// without an error.
Result<utils::Row> DB::Find(const utils::Value& id) {
  if (!id.IsAbsent()) {
    auto cols = TableColumns(nullptr, false);
    if (cols.error) return {{}, std::move(cols.error)};
    Where(cols.pk(), id);
  }
  limit_ = int64_t{1};
  auto rows = Select();
  if (rows.error || rows.value.empty()) return {{}, std::move(rows.error)};
  return {std::move(rows.value.front()), std::nullopt};
}

// The value is looked up under the exact text passed to Field; a missing key yields "".
Result<std::string> DB::GetField(std::string_view name) {
  Field(name);
  auto row = Find();
  if (row.error) return {{}, std::move(row.error)};
  auto it = row.value.find(std::string(name));
  return {it == row.value.end() ? "" : std::move(it->second), std::nullopt};
}

Result<std::vector<std::string>> DB::GetColumn(std::string_view name) {
  Field(name);
  auto rows = Select();
  if (rows.error) return {{}, std::move(rows.error)};
  std::vector<std::string> out;
  std::string key(name);
  for (auto& row : rows.value) {
    auto it = row.find(key);
    out.push_back(it == row.end() ? "" : std::move(it->second));
  }
  return {std::move(out), std::nullopt};
}

// Only the WHERE clause is used; any group, order, index or limit set earlier is ignored.
Result<int64_t> DB::Count() {
  if (utils::Empty(table_)) return {};
  if (auto err = Check()) return {0, std::move(err)};
  Sql sql("SELECT COUNT(*) AS `counts` FROM " + TableName() + " ");
  auto rows = Read(sql.Add(where_));
  if (rows.error) return {0, std::move(rows.error)};
  return {rows.value.empty() ? 0 : utils::GetInt(rows.value.front()["counts"]), std::nullopt};
}

// strtod reads 0 from text that is not a number; an empty result also gives 0 without an error.
Result<double> DB::Sum(std::string_view column) {
  if (utils::Empty(table_)) return {};
  const auto name = QuoteName(column);
  if (!name) return {0, std::string(kUnknownColumn)};
  names_.emplace_back(column);
  if (auto err = Check()) return {0, std::move(err)};
  Sql sql("SELECT SUM(" + *name + ") AS `sums` FROM " + TableName() + " ");
  auto rows = Read(sql.Add(where_));
  if (rows.error) return {0, std::move(rows.error)};
  if (rows.value.empty()) return {};
  return {std::strtod(rows.value.front()["sums"].c_str(), nullptr), std::nullopt};
}

// The primary key is the first column listed with Key PRI or Extra auto_increment, and otherwise
// the first column. For example, listing (name, uid PRI, id auto_increment) picks uid. An empty
// listing is not remembered.
DB::Columns DB::TableColumns(const std::vector<std::string>* keys, bool force_refresh) {
  if (!force_refresh)
    if (auto list = CachedColumns(table_, keys)) return {std::move(list), std::nullopt};
  const auto name = QuoteName(table_);
  if (!name) return {nullptr, std::string(kUnknownColumn)};
  auto shown = Read(Sql("SHOW COLUMNS FROM " + *name));
  if (shown.error) return {nullptr, std::move(shown.error)};
  auto list = std::make_shared<ColumnList>();
  for (auto& r : shown.value) {
    list->names.push_back(r["Field"]);
    if (list->pk.empty() && (r["Key"] == "PRI" || r["Extra"] == "auto_increment"))
      list->pk = r["Field"];
  }
  // Nothing worth remembering: a later call asks again.
  if (list->names.empty()) return {nullptr, std::string(kNothingToWrite)};
  if (list->pk.empty()) list->pk = list->names.front();
  list->known = {list->names.begin(), list->names.end()};
  RememberColumns(table_, list, keys);
  return {std::move(list), std::nullopt};
}

// Any listing error yields an empty vector.
std::vector<std::string> DB::GetTableField(bool pk) {
  auto cols = TableColumns(nullptr, false);
  if (cols.error) return {};
  if (!pk) return cols.names();
  return {cols.pk()};
}

std::string DB::GetPk() {
  auto cols = TableColumns(nullptr, false);
  return cols.error ? std::string() : cols.pk();
}

namespace {

// The row's entries whose keys are columns, as (key, value) in the row's order.
std::vector<std::pair<const std::string*, const std::string*>> KeepColumns(
    const utils::Row& row, const std::set<std::string, std::less<>>& columns) {
  std::vector<std::pair<const std::string*, const std::string*>> kept;
  for (const auto& [k, v] : row)
    if (columns.count(k)) kept.emplace_back(&k, &v);
  return kept;
}

std::vector<std::string> KeysOf(const utils::Row& row) {
  std::vector<std::string> keys;
  keys.reserve(row.size());
  for (const auto& [k, v] : row) keys.push_back(k);
  return keys;
}

}  // namespace

// Column names are lower-cased. An insert (adds_only) carries no row id; other writes carry the id
// from the first condition that named one.
Write DB::WriteOf(std::vector<std::string> columns, bool adds_only) const {
  for (auto& c : columns) c = utils::Lower(c);
  return Write{table_, std::move(columns), adds_only, adds_only ? std::nullopt : row_id_};
}

// Names and values follow the kept order, with each value added through AddValue.
Sql DB::InsertStatement(const Kept& kept) const {
  std::string keys;
  for (const auto& [k, v] : kept) keys += (keys.empty() ? "" : ",") + QuoteName(*k).value_or("``");
  Sql sql("INSERT INTO " + TableName() + " (" + keys + ") VALUES (");
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) sql.Add(",");
    sql.AddValue(*kept[i].second);
  }
  return sql.Add(")");
}

std::string DB::InsertSql(const utils::Row& row) {
  const auto keys = KeysOf(row);
  auto cols = TableColumns(&keys, false);
  if (cols.error) return {};
  return InsertStatement(KeepColumns(row, cols.list->known)).Display();
}

// Row keys that are not columns are dropped without error. Passing them as keys lets an unfamiliar
// key trigger a fresh listing first.
Result<int64_t> DB::Insert(const utils::Row& row) {
  if (auto err = Check()) return {0, std::move(err)};
  const auto keys = KeysOf(row);
  // Why the row cannot be inserted with these columns, if it cannot.
  auto Writable = [&row](const Columns& cols) -> utils::Error {
    if (cols.error) return cols.error;
    if (KeepColumns(row, cols.list->known).empty()) return std::string(kNothingToWrite);
    return std::nullopt;
  };
  // No column list, or no column in the row, must never send a row of defaults.
  Columns cols = TableColumns(&keys, false);
  if (auto err = Writable(cols)) return {0, std::move(err)};
  const Write write = WriteOf({}, true);
  auto r = Run(InsertStatement(KeepColumns(row, cols.list->known)), &write);
  if (r.code == ER_BAD_FIELD_ERROR) {
    // A cached column that is gone: send once more with a fresh list, or keep
    // the first failure when none can be had.
    Columns fresh = TableColumns(&keys, true);
    if (!Writable(fresh)) r = Run(InsertStatement(KeepColumns(row, fresh.list->known)), &write);
  }
  if (r.error) return {0, std::move(r.error)};
  return {r.exec.insert_id, std::nullopt};
}

Sql DB::UpdateStatement(const Kept& kept, const std::vector<Set>& more) const {
  Sql sql("UPDATE " + TableName() + " SET ");
  bool first = true;
  for (const auto& [k, v] : kept) {
    if (!first) sql.Add(",");
    first = false;
    sql.Add(QuoteName(*k).value_or("``") + "=").AddValue(*v);
  }
  for (const Set& set : more) {
    if (!first) sql.Add(",");
    first = false;
    sql.Add(set.sql_);
  }
  return sql.Add(" ").Add(where_);
}

std::string DB::UpdateSql(const utils::Row& row, const std::vector<Set>& more) {
  const auto keys = KeysOf(row);
  auto cols = TableColumns(&keys, false);
  if (cols.error) return {};
  return UpdateStatement(KeepColumns(row, cols.list->known), more).Display();
}

// An update needs at least one condition. Row keys that are not columns are dropped, while the
// extra Sets are always written. The Write names both the kept keys and the columns the Sets
// write.
Result<uint64_t> DB::Update(const utils::Row& row, const std::vector<Set>& more) {
  if (where_.empty()) return {0, "更新条件不存在"};
  if (auto err = Check(more)) return {0, std::move(err)};
  const auto keys = KeysOf(row);
  const Columns cols = TableColumns(&keys, false);
  if (cols.error) return {0, cols.error};
  // "SET WHERE" is no statement: a map without a column has nothing to write.
  if (more.empty() && KeepColumns(row, cols.list->known).empty())
    return {0, std::string(kNothingToWrite)};
  auto send = [&](const Columns& columns) {
    auto kept = KeepColumns(row, columns.list->known);
    std::vector<std::string> written;
    for (const auto& [k, v] : kept) written.push_back(*k);
    for (const Set& set : more) written.push_back(set.column());
    const Write write = WriteOf(std::move(written), false);
    return Run(UpdateStatement(kept, more), &write);
  };
  auto r = send(cols);
  if (r.code == ER_BAD_FIELD_ERROR) {
    // Without a fresh column list a resend could only write a row of defaults.
    if (auto fresh = TableColumns(&keys, true); !fresh.error) r = send(fresh);
  }
  if (r.error) return {0, std::move(r.error)};
  return {r.exec.affected, std::nullopt};
}

// The Set pk = LAST_INSERT_ID(pk) is appended after the caller's Sets. ORDER BY with LIMIT 1 then
// picks which matching row changes.
Sql DB::UpdateFirstStatement(const std::vector<Set>& sets, const std::string& pk) const {
  // LAST_INSERT_ID(expr) hands the changed row's key back with the statement's
  // own result, so no second read can pick a row another caller changed since.
  std::vector<Set> all = sets;
  all.push_back(Set(pk, Sql("LAST_INSERT_ID(" + QuoteName(pk).value_or("``") + ")"), {pk}));
  Sql sql = UpdateStatement({}, all);
  if (!order_.empty()) sql.Add(" ORDER BY " + order_);
  return sql.Add(" LIMIT 1");
}

std::string DB::UpdateFirstSql(const std::vector<Set>& sets) {
  auto cols = TableColumns(nullptr, false);
  if (cols.error) return {};
  return UpdateFirstStatement(sets, cols.pk()).Display();
}

// Returns the changed row's primary key taken from insert_id, or 0 when no row was affected. The
// Write names the key column as well as each Set's column.
Result<int64_t> DB::UpdateFirst(const std::vector<Set>& sets) {
  if (where_.empty()) return {0, "更新条件不存在"};
  if (sets.empty()) return {0, std::string(kNothingToWrite)};
  if (auto err = Check(sets)) return {0, std::move(err)};
  const Columns cols = TableColumns(nullptr, false);
  if (cols.error) return {0, cols.error};
  std::vector<std::string> written{cols.pk()};
  for (const Set& set : sets) written.push_back(set.column());
  const Write write = WriteOf(std::move(written), false);
  auto r = Run(UpdateFirstStatement(sets, cols.pk()), &write);
  if (r.error) return {0, std::move(r.error)};
  return {r.exec.affected == 0 ? 0 : r.exec.insert_id, std::nullopt};
}

// A single-row upsert through the multi-row form.
Sql DB::UpsertStatement(const utils::Row& row, const std::vector<Set>& on_duplicate) const {
  return UpsertAllStatement({row}, on_duplicate);
}

std::string DB::UpsertSql(const utils::Row& row, const std::vector<Set>& on_duplicate) const {
  return UpsertStatement(row, on_duplicate).Display();
}

Result<uint64_t> DB::Upsert(const utils::Row& row, const std::vector<Set>& on_duplicate) {
  return UpsertAll({row}, on_duplicate);
}

namespace {

// The keys of every row, each once, in order.
std::vector<std::string> KeysOfAll(const utils::Rows& rows) {
  // The std::set sorts the keys, so rows {b, a} and {c} give a, b, c.
  std::set<std::string> keys;
  for (const auto& row : rows)
    for (const auto& [k, v] : row) keys.insert(k);
  return {keys.begin(), keys.end()};
}

// "(v1,v2,...)" of one row over `columns`; DEFAULT where the row has none.
void AddRowValues(Sql& sql, const std::vector<std::string>& columns, const utils::Row& row) {
  sql.Add("(");
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) sql.Add(",");
    auto it = row.find(columns[i]);
    if (it == row.end())
      sql.Add("DEFAULT");
    else
      sql.AddValue(it->second);
  }
  sql.Add(")");
}

std::string NameList(const std::vector<std::string>& columns) {
  std::string names;
  for (const auto& c : columns) names += (names.empty() ? "" : ",") + QuoteName(c).value_or("``");
  return names;
}

}  // namespace

// Writes all rows in one VALUES list. Each row gives a value or DEFAULT for every column in
// `columns`.
Sql DB::InsertAllStatement(const std::vector<std::string>& columns, const utils::Rows& rows) const {
  Sql sql("INSERT INTO " + TableName() + " (" + NameList(columns) + ") VALUES ");
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) sql.Add(",");
    AddRowValues(sql, columns, rows[i]);
  }
  return sql;
}

// Keeps the keys that are listed columns, in the order given; with an error the result is empty.
std::vector<std::string> DB::KnownOf(const Columns& cols, const std::vector<std::string>& keys) {
  std::vector<std::string> kept;
  if (!cols.error)
    for (const auto& k : keys)
      if (cols.list->known.count(k)) kept.push_back(k);
  return kept;
}

std::string DB::InsertAllSql(const utils::Rows& rows) {
  const auto keys = KeysOfAll(rows);
  auto cols = TableColumns(&keys, false);
  if (cols.error) return {};
  return InsertAllStatement(KnownOf(cols, keys), rows).Display();
}

// Every row is written over the same column set: the union of all rows' keys that are columns. On
// ER_BAD_FIELD_ERROR the statement is resent once only if the fresh listing still leaves at least
// one column.
Result<ExecResult> DB::InsertAll(const utils::Rows& rows) {
  if (rows.empty()) return {{}, std::string(kNothingToWrite)};
  if (auto err = Check()) return {{}, std::move(err)};
  const auto keys = KeysOfAll(rows);
  Columns cols = TableColumns(&keys, false);
  if (cols.error) return {{}, cols.error};
  auto kept = KnownOf(cols, keys);
  // No column must never send rows of defaults.
  if (kept.empty()) return {{}, std::string(kNothingToWrite)};
  const Write write = WriteOf({}, true);
  auto r = Run(InsertAllStatement(kept, rows), &write);
  if (r.code == ER_BAD_FIELD_ERROR) {
    Columns fresh = TableColumns(&keys, true);
    if (auto again = KnownOf(fresh, keys); !again.empty())
      r = Run(InsertAllStatement(again, rows), &write);
  }
  if (r.error) return {{}, std::move(r.error)};
  return {r.exec, std::nullopt};
}

// Every key of every row becomes a column here, with no column filter. The Sets follow, joined by
// commas.
Sql DB::UpsertAllStatement(const utils::Rows& rows, const std::vector<Set>& on_duplicate) const {
  Sql sql = InsertAllStatement(KeysOfAll(rows), rows);
  sql.Add(" ON DUPLICATE KEY UPDATE ");
  for (size_t i = 0; i < on_duplicate.size(); ++i) {
    if (i) sql.Add(",");
    sql.Add(on_duplicate[i].sql_);
  }
  return sql;
}

std::string DB::UpsertAllSql(const utils::Rows& rows, const std::vector<Set>& on_duplicate) const {
  return UpsertAllStatement(rows, on_duplicate).Display();
}

// The Write names only the columns the on_duplicate Sets write, and it carries the row id of a
// condition, if any.
Result<uint64_t> DB::UpsertAll(const utils::Rows& rows, const std::vector<Set>& on_duplicate) {
  if (on_duplicate.empty()) return {0, "更新信息不存在"};
  if (rows.empty()) return {0, std::string(kNothingToWrite)};
  // The model names the columns itself (no form reaches an upsert); they are
  // still checked, from the cached list, like every other name.
  for (const auto& k : KeysOfAll(rows)) names_.push_back(k);
  if (auto err = Check(on_duplicate)) return {0, std::move(err)};
  std::vector<std::string> written;
  for (const Set& set : on_duplicate) written.push_back(set.column());
  const Write write = WriteOf(std::move(written), false);
  auto r = Run(UpsertAllStatement(rows, on_duplicate), &write);
  if (r.error) return {0, std::move(r.error)};
  return {r.exec.affected, std::nullopt};
}

Sql DB::DeleteStatement() const {
  return Sql("DELETE FROM " + TableName() + " ").Add(where_);
}

std::string DB::DeleteSql() const {
  return DeleteStatement().Display();
}

// A given id adds primary key = id. With neither an id nor a Where condition, the statement
// carries no WHERE clause.
Result<uint64_t> DB::Delete(const utils::Value& id) {
  if (!id.IsAbsent()) {
    auto cols = TableColumns(nullptr, false);
    if (cols.error) return {0, std::move(cols.error)};
    Where(cols.pk(), id);
  }
  if (auto err = Check()) return {0, std::move(err)};
  const Write write = WriteOf({}, false);
  auto r = Run(DeleteStatement(), &write);
  if (r.error) return {0, std::move(r.error)};
  return {r.exec.affected, std::nullopt};
}

// An unusable column name still builds the text with `` but sets error_, which Check returns
// before anything is sent. columns_ lists every name the expression reads or writes, so Check can
// test them.
Set::Set(std::string_view column, Sql value, std::vector<std::string> columns)
    : column_(column), value_(std::move(value)), columns_(std::move(columns)) {
  const auto name = QuoteName(column);
  if (!name) error_ = std::string(kUnknownColumn);
  sql_ = Sql(name.value_or("``") + " = ");
  sql_.Add(value_);
}

Set Set::To(std::string_view column, std::string_view value) {
  Sql v;
  v.AddValue(value);
  return Set(column, std::move(v), {std::string(column)});
}

// For example, Add("hits", 2) gives `hits` = `hits` + 2.
Set Set::Add(std::string_view column, int64_t n) {
  return AddOf(column, column, n);
}

Set Set::AddOf(std::string_view column, std::string_view source, int64_t n) {
  const auto name = QuoteName(source);
  Set out(column, Sql(name.value_or("``") + " + " + std::to_string(n)),
          {std::string(column), std::string(source)});
  if (!name) out.error_ = std::string(kUnknownColumn);
  return out;
}

// Only the value parts of `then` and `otherwise` are used. Their column names join the checked
// names. The error kept is the first of: the column's own, the test's, then's, and otherwise's.
Set Set::If(std::string_view column, const Cond& test, const Set& then, const Set& otherwise) {
  Sql v("IF(");
  v.Add(test.statement()).Add(", ").Add(then.value_).Add(", ").Add(otherwise.value_).Add(")");
  std::vector<std::string> columns{std::string(column)};
  for (const auto* names : {&test.columns(), &then.columns_, &otherwise.columns_})
    columns.insert(columns.end(), names->begin(), names->end());
  Set out(column, std::move(v), std::move(columns));
  for (const auto* err : {&test.error(), &then.error_, &otherwise.error_})
    if (!out.error_) out.error_ = *err;
  return out;
}

// For example, one branch {"a", To("state", "1")} on key "kind" gives `state` = CASE `kind` WHEN
// 'a' THEN '1' ELSE `state` END, with the values added through AddValue. An unusable key wins over
// every other error, then the column's own error, then the first branch error.
Set Set::Case(std::string_view column, std::string_view key,
              const std::vector<std::pair<std::string, Set>>& branches) {
  const auto name = QuoteName(column);
  const auto key_name = QuoteName(key);
  // No branch: every row keeps its value.
  Sql v(branches.empty() ? name.value_or("``") : "CASE " + key_name.value_or("``"));
  std::vector<std::string> columns{std::string(column), std::string(key)};
  utils::Error error;
  for (const auto& [value, then] : branches) {
    v.Add(" WHEN ").AddValue(value).Add(" THEN ").Add(then.value_);
    columns.insert(columns.end(), then.columns_.begin(), then.columns_.end());
    if (!error) error = then.error_;
  }
  if (!branches.empty()) v.Add(" ELSE " + name.value_or("``") + " END");
  Set out(column, std::move(v), std::move(columns));
  if (!key_name) out.error_ = std::string(kUnknownColumn);
  if (!out.error_) out.error_ = std::move(error);
  return out;
}

// In ON DUPLICATE KEY UPDATE, VALUES(`n`) is the value the insert carried, so an existing row's
// `n` grows by it.
Set Set::AddInserted(std::string_view column) {
  const auto name = QuoteName(column).value_or("``");
  return Set(column, Sql(name + " + VALUES(" + name + ")"), {std::string(column)});
}

}  // namespace models
