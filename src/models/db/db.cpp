#include "models/db/db.h"

#include <errmsg.h>
#include <mysqld_error.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "models/db/write_scan.h"
#include "utils/common.h"

namespace models {

namespace {

using Clock = std::chrono::steady_clock;

// Column lists change only with a migration; a minute of staleness is covered
// by the refresh on unknown keys and on "unknown column" errors.
constexpr auto kColumnsMaxAge = std::chrono::seconds(60);
// Bound on the remembered non-column keys of one table, since form keys come from outside.
constexpr size_t kMaxKnownExtras = 256;

struct TableInfo {
  std::vector<std::string> columns;
  std::string pk;
  Clock::time_point fetched;
  bool pinned = false;
  // Keys seen in written rows that were not columns at the last fetch: they
  // do not trigger another refresh until the entry ages out.
  std::set<std::string, std::less<>> extras;
};

std::mutex cache_mu;
std::map<std::string, TableInfo, std::less<>> column_cache;

std::string EqualityTerms(const std::vector<std::pair<std::string, std::string>>& terms) {
  std::string out;
  for (const auto& [field, value] : terms) {
    out += out.empty() ? " " : " AND ";
    out += parseField(field) + " = " + SqlQuote(value) + " ";
  }
  return out;
}

// The row an equality term on `id` confines the statement to.
std::optional<int64_t> IdTerm(const std::vector<std::pair<std::string, std::string>>& terms) {
  for (const auto& [field, value] : terms)
    if (field == "id") return RowId(value);
  return std::nullopt;
}

thread_local uint64_t connection_failures = 0;

struct Fault {
  std::atomic<bool> on{false};
  std::mutex mu;
  std::string prefix, error;
  unsigned code = 0;
};
Fault& TestFault() {
  static Fault* fault = new Fault;
  return *fault;
}

// The failure a test asked for, when this statement is one it names.
bool InjectedFault(std::string_view sql, StatementResult& r) {
  Fault& f = TestFault();
  if (!f.on.load(std::memory_order_relaxed)) return false;
  std::lock_guard lock(f.mu);
  if (f.prefix.empty() || sql.substr(0, f.prefix.size()) != f.prefix) return false;
  r.code = f.code;
  r.error = f.error;
  return true;
}

}  // namespace

ErrorKind KindOfCode(unsigned code) {
  if (code == 0) return ErrorKind::kNone;
  // Client-side codes: the connection, never the statement.
  if (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) return ErrorKind::kConnection;
  switch (code) {
    case ER_CON_COUNT_ERROR:
    case ER_TOO_MANY_USER_CONNECTIONS:
    case ER_ACCESS_DENIED_ERROR:
    case ER_DBACCESS_DENIED_ERROR:
    case ER_BAD_DB_ERROR:
    case ER_HOST_IS_BLOCKED:
    case ER_HOST_NOT_PRIVILEGED:
    case ER_SERVER_SHUTDOWN:
    case ER_NEW_ABORTING_CONNECTION:
    case ER_CONNECTION_KILLED:
      return ErrorKind::kConnection;
    default:
      return ErrorKind::kStatement;
  }
}

ErrorKind KindOfError(std::string_view text) {
  constexpr std::string_view kPrefix = "Error ";
  if (text.substr(0, kPrefix.size()) != kPrefix) return ErrorKind::kNone;
  text.remove_prefix(kPrefix.size());
  unsigned code = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
  if (ec != std::errc() || end == text.data() || end == text.data() + text.size() ||
      (*end != ' ' && *end != ':'))
    return ErrorKind::kNone;
  return KindOfCode(code);
}

void FailStatementsForTest(std::string prefix, unsigned code, std::string error) {
  Fault& f = TestFault();
  std::lock_guard lock(f.mu);
  f.on = !prefix.empty();
  f.prefix = std::move(prefix);
  f.code = code;
  f.error = std::move(error);
}

uint64_t ConnectionFailuresOnThisThread() {
  return connection_failures;
}

void ForgetAllTableColumns() {
  std::lock_guard lock(cache_mu);
  column_cache.clear();
}

void SetTableColumnsForTest(std::string_view table, std::vector<std::string> columns,
                            std::string pk) {
  std::lock_guard lock(cache_mu);
  TableInfo info;
  info.columns = std::move(columns);
  info.pk = std::move(pk);
  info.fetched = Clock::now();
  info.pinned = true;
  column_cache.insert_or_assign(std::string(table), std::move(info));
}

struct DB::Columns {
  std::vector<std::string> names;
  std::string pk;
  utils::Error error;  // why there are no names
};

DB& DB::M(std::string_view table) {
  table_ = table;
  where_.clear();
  order_.clear();
  group_.clear();
  join_.clear();
  limit_ = std::string();
  page_ = std::string();
  field_ = "*";
  row_id_.reset();
  return *this;
}

DB& DB::Field(std::string_view list) {
  field_ = parseField(list);
  return *this;
}

void DB::AddCondition(const std::string& cond, std::optional<int64_t> id) {
  if (cond.empty()) return;
  where_ += where_.empty() ? " WHERE " : " AND ";
  where_ += cond;
  // Conditions are joined with AND: one of them naming a row is enough.
  if (!row_id_) row_id_ = id;
}

DB& DB::Where(const Cond& cond) {
  AddCondition(cond.sql(), cond.id());
  return *this;
}

DB& DB::Where(const utils::Value& cond) {
  if (cond.IsMap()) {
    std::vector<std::pair<std::string, std::string>> terms;
    for (const auto& [k, v] : cond.AsMap()) terms.emplace_back(k, utils::GetString(v));
    AddCondition(EqualityTerms(terms), IdTerm(terms));
  }
  return *this;
}

DB& DB::Where(const utils::Row& cond) {
  std::vector<std::pair<std::string, std::string>> terms(cond.begin(), cond.end());
  AddCondition(EqualityTerms(terms), IdTerm(terms));
  return *this;
}

DB& DB::Where(const utils::Value& field, const utils::Value& value) {
  std::vector<std::pair<std::string, std::string>> terms{
      {utils::GetString(field), utils::GetString(value)}};
  AddCondition(EqualityTerms(terms), IdTerm(terms));
  return *this;
}

DB& DB::Where(const utils::Value& field, std::string_view op, const utils::Value& value) {
  bool in = utils::Lower(op) == "in";
  std::string values;
  auto add = [&](std::string_view member) {
    if (!values.empty()) values += ',';
    values += SqlQuote(member);
  };
  if (value.IsList()) {
    for (const auto& member : value.AsList()) add(utils::GetString(member));
  } else if (in && value.IsText()) {
    for (auto member : utils::Split(value.AsText(), ',')) add(member);
  } else {
    values = SqlQuote(utils::GetString(value));
  }
  std::string cond = " " + parseField(utils::GetString(field)) + " " + std::string(op);
  cond += in ? " (" + values + ") " : " " + values + " ";
  AddCondition(cond);
  return *this;
}

DB& DB::Where(const utils::Value& field, std::string_view op, const utils::Value& low,
              const utils::Value& high) {
  if (utils::Lower(op) != "between") return *this;
  AddCondition(" " + parseField(utils::GetString(field)) + " BETWEEN " +
               SqlQuote(utils::GetString(low)) + " AND " + SqlQuote(utils::GetString(high)) + " ");
  return *this;
}

DB& DB::Order(std::string_view text) {
  order_ = text;
  return *this;
}

DB& DB::Group(std::string_view list) {
  group_ = list;
  return *this;
}

DB& DB::Limit(const utils::Value& v) {
  limit_ = v;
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

StatementResult DB::Run(std::string_view sql, const Write* write) {
  StatementResult r;
  if (InjectedFault(sql, r)) {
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

Result<utils::Rows> DB::Read(std::string_view sql) {
  auto r = Run(sql, nullptr);
  if (r.error) return {{}, std::move(r.error)};
  return {std::move(r.rows), std::nullopt};
}

Result<utils::Rows> DB::Query(std::string_view sql) {
  auto write = RawWrite(sql);
  auto r = Run(sql, write ? &*write : nullptr);
  if (r.error) return {{}, std::move(r.error)};
  return {std::move(r.rows), std::nullopt};
}

Result<ExecResult> DB::Exec(std::string_view sql) {
  auto write = RawWrite(sql);
  auto r = Run(sql, write ? &*write : nullptr);
  if (r.error) return {{}, std::move(r.error)};
  return {r.exec, std::nullopt};
}

std::string DB::SelectSql() const {
  std::string sql = "SELECT " + field_ + " FROM " + parseField(table_) + join_ + " " + where_;
  if (!utils::Empty(group_)) sql += " GROUP BY " + parseField(group_);
  if (!utils::Empty(order_)) sql += " ORDER BY " + order_;
  return sql + LimitClause();
}

Result<utils::Rows> DB::Select() {
  if (utils::Empty(table_)) return {};
  return Read(SelectSql());
}

Result<utils::Row> DB::Find(const utils::Value& id) {
  if (!id.IsAbsent()) {
    auto cols = TableColumns(nullptr, false);
    if (cols.error) return {{}, std::move(cols.error)};
    Where(cols.pk, utils::GetString(id));
  }
  limit_ = int64_t{1};
  auto rows = Select();
  if (rows.error || rows.value.empty()) return {{}, std::move(rows.error)};
  return {std::move(rows.value.front()), std::nullopt};
}

Result<std::string> DB::GetField(std::string_view name) {
  field_ = parseField(name);
  auto row = Find();
  if (row.error) return {{}, std::move(row.error)};
  auto it = row.value.find(std::string(name));
  return {it == row.value.end() ? "" : std::move(it->second), std::nullopt};
}

Result<std::vector<std::string>> DB::GetColumn(std::string_view name) {
  field_ = parseField(name);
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

Result<int64_t> DB::Count() {
  if (utils::Empty(table_)) return {};
  auto rows = Read("SELECT COUNT(*) as counts FROM " + parseField(table_) + " " + where_);
  if (rows.error) return {0, std::move(rows.error)};
  return {rows.value.empty() ? 0 : utils::GetInt(rows.value.front()["counts"]), std::nullopt};
}

Result<double> DB::Sum(std::string_view expr) {
  if (utils::Empty(table_)) return {};
  auto rows = Read("SELECT SUM(" + std::string(expr) + ") as sums FROM " + parseField(table_) +
                   " " + where_);
  if (rows.error) return {0, std::move(rows.error)};
  if (rows.value.empty()) return {};
  return {std::strtod(rows.value.front()["sums"].c_str(), nullptr), std::nullopt};
}

DB::Columns DB::TableColumns(const utils::Row* row, bool force_refresh) {
  auto unknown_keys = [&](const TableInfo& info) {
    std::vector<std::string> keys;
    if (!row) return keys;
    std::set<std::string_view> cols(info.columns.begin(), info.columns.end());
    for (const auto& [k, v] : *row)
      if (!cols.count(k) && !info.extras.count(k)) keys.push_back(k);
    return keys;
  };
  if (!force_refresh) {
    std::lock_guard lock(cache_mu);
    auto it = column_cache.find(table_);
    if (it != column_cache.end()) {
      const TableInfo& info = it->second;
      bool fresh = info.pinned || Clock::now() - info.fetched < kColumnsMaxAge;
      if (fresh && (info.pinned || unknown_keys(info).empty()))
        return {info.columns, info.pk, std::nullopt};
    }
  }
  auto shown = Read("SHOW COLUMNS FROM " + parseField(table_));
  if (shown.error) return {{}, {}, std::move(shown.error)};
  TableInfo info;
  for (auto& r : shown.value) {
    info.columns.push_back(r["Field"]);
    if (info.pk.empty() && (r["Key"] == "PRI" || r["Extra"] == "auto_increment"))
      info.pk = r["Field"];
  }
  // Nothing worth remembering: a later call asks again.
  if (info.columns.empty()) return {{}, {}, std::string(kNothingToWrite)};
  if (info.pk.empty()) info.pk = info.columns.front();
  info.fetched = Clock::now();
  for (auto& k : unknown_keys(info))
    if (info.extras.size() < kMaxKnownExtras) info.extras.insert(std::move(k));
  Columns out{info.columns, info.pk, std::nullopt};
  std::lock_guard lock(cache_mu);
  column_cache.insert_or_assign(table_, std::move(info));
  return out;
}

std::vector<std::string> DB::GetTableField(bool pk) {
  auto cols = TableColumns(nullptr, false);
  if (!pk) return cols.names;
  if (cols.pk.empty()) return {};
  return {cols.pk};
}

std::string DB::GetPk() {
  return TableColumns(nullptr, false).pk;
}

namespace {

// The row's entries whose keys are columns, as (key, value) in the row's order.
std::vector<std::pair<const std::string*, const std::string*>> KeepColumns(
    const utils::Row& row, const std::vector<std::string>& columns) {
  std::set<std::string_view> cols(columns.begin(), columns.end());
  std::vector<std::pair<const std::string*, const std::string*>> kept;
  for (const auto& [k, v] : row)
    if (cols.count(k)) kept.emplace_back(&k, &v);
  return kept;
}

}  // namespace

Write DB::WriteOf(std::vector<std::string> columns, bool adds_only) const {
  for (auto& c : columns) c = utils::Lower(c);
  return Write{table_, std::move(columns), adds_only, adds_only ? std::nullopt : row_id_};
}

std::string DB::InsertSql(const utils::Row& row) {
  std::string keys, values;
  for (const auto& [k, v] : KeepColumns(row, TableColumns(&row, false).names)) {
    if (!keys.empty()) {
      keys += ',';
      values += ',';
    }
    keys += parseField(*k);
    values += SqlQuote(*v);
  }
  return "INSERT INTO " + parseField(table_) + " (" + keys + ") VALUES (" + values + ")";
}

Result<int64_t> DB::Insert(const utils::Row& row) {
  // Why the row cannot be inserted with these columns, if it cannot.
  auto Writable = [](const utils::Row& row, const Columns& cols) -> utils::Error {
    if (cols.error) return cols.error;
    if (KeepColumns(row, cols.names).empty()) return std::string(kNothingToWrite);
    return std::nullopt;
  };
  // No column list, or no column in the row, must never send a row of defaults.
  if (auto err = Writable(row, TableColumns(&row, false))) return {0, std::move(err)};
  const Write write = WriteOf({}, true);
  auto r = Run(InsertSql(row), &write);
  if (r.code == ER_BAD_FIELD_ERROR) {
    // A cached column that is gone: send once more with a fresh list, or keep
    // the first failure when none can be had.
    if (!Writable(row, TableColumns(&row, true))) r = Run(InsertSql(row), &write);
  }
  if (r.error) return {0, std::move(r.error)};
  return {r.exec.insert_id, std::nullopt};
}

std::string DB::UpdateText(
    const std::vector<std::pair<const std::string*, const std::string*>>& kept,
    const std::vector<Set>& more) const {
  std::string sets;
  for (const auto& [k, v] : kept) {
    if (!sets.empty()) sets += ',';
    sets += parseField(*k) + "=" + SqlQuote(*v);
  }
  for (const Set& set : more) {
    if (!sets.empty()) sets += ',';
    sets += set.sql();
  }
  return "UPDATE " + parseField(table_) + " SET " + sets + " " + where_;
}

std::string DB::UpdateSql(const utils::Row& row, const std::vector<Set>& more) {
  return UpdateText(KeepColumns(row, TableColumns(&row, false).names), more);
}

Result<uint64_t> DB::Update(const utils::Row& row, const std::vector<Set>& more) {
  if (where_.empty()) return {0, "更新条件不存在"};
  const Columns cols = TableColumns(&row, false);
  if (cols.error) return {0, cols.error};
  // "SET WHERE" is no statement: a map without a column has nothing to write.
  if (more.empty() && KeepColumns(row, cols.names).empty())
    return {0, std::string(kNothingToWrite)};
  auto send = [&](const Columns& columns) {
    auto kept = KeepColumns(row, columns.names);
    std::vector<std::string> written;
    for (const auto& [k, v] : kept) written.push_back(*k);
    for (const Set& set : more) written.push_back(set.column());
    const Write write = WriteOf(std::move(written), false);
    return Run(UpdateText(kept, more), &write);
  };
  auto r = send(cols);
  if (r.code == ER_BAD_FIELD_ERROR) {
    // Without a fresh column list a resend could only write a row of defaults.
    if (auto fresh = TableColumns(&row, true); !fresh.error) r = send(fresh);
  }
  if (r.error) return {0, std::move(r.error)};
  return {r.exec.affected, std::nullopt};
}

std::string DB::UpdateFirstSql(const std::vector<Set>& sets) {
  const std::string pk = TableColumns(nullptr, false).pk;
  // LAST_INSERT_ID(expr) hands the changed row's key back with the statement's
  // own result, so no second read can pick a row another caller changed since.
  std::vector<Set> all = sets;
  all.push_back(Set(pk, "LAST_INSERT_ID(" + parseField(pk) + ")"));
  std::string sql = UpdateText({}, all);
  if (!utils::Empty(order_)) sql += " ORDER BY " + order_;
  return sql + " LIMIT 1";
}

Result<int64_t> DB::UpdateFirst(const std::vector<Set>& sets) {
  if (where_.empty()) return {0, "更新条件不存在"};
  if (sets.empty()) return {0, std::string(kNothingToWrite)};
  const Columns cols = TableColumns(nullptr, false);
  if (cols.error) return {0, cols.error};
  if (cols.pk.empty()) return {0, "没有主键"};
  std::vector<std::string> written{cols.pk};
  for (const Set& set : sets) written.push_back(set.column());
  const Write write = WriteOf(std::move(written), false);
  auto r = Run(UpdateFirstSql(sets), &write);
  if (r.error) return {0, std::move(r.error)};
  return {r.exec.affected == 0 ? 0 : r.exec.insert_id, std::nullopt};
}

std::string DB::UpsertSql(const utils::Row& row, const std::vector<Set>& on_duplicate) const {
  // The model names the columns itself (no form reaches an upsert), so the
  // column list is not looked up: counters on the chat path stay one statement.
  std::string sql = "INSERT INTO " + parseField(table_) + " (";
  std::string values;
  for (const auto& [k, v] : row) {
    if (!values.empty()) {
      sql += ',';
      values += ',';
    }
    sql += parseField(k);
    values += SqlQuote(v);
  }
  sql += ") VALUES (" + values + ") ON DUPLICATE KEY UPDATE ";
  for (size_t i = 0; i < on_duplicate.size(); ++i) sql += (i ? "," : "") + on_duplicate[i].sql();
  return sql;
}

Result<uint64_t> DB::Upsert(const utils::Row& row, const std::vector<Set>& on_duplicate) {
  if (on_duplicate.empty()) return {0, "更新信息不存在"};
  std::vector<std::string> written;
  for (const Set& set : on_duplicate) written.push_back(set.column());
  const Write write = WriteOf(std::move(written), false);
  auto r = Run(UpsertSql(row, on_duplicate), &write);
  if (r.error) return {0, std::move(r.error)};
  return {r.exec.affected, std::nullopt};
}

std::string DB::DeleteSql() const {
  return "DELETE FROM " + parseField(table_) + " " + where_;
}

Result<uint64_t> DB::Delete(const utils::Value& id) {
  if (!id.IsAbsent()) {
    auto cols = TableColumns(nullptr, false);
    if (cols.error) return {0, std::move(cols.error)};
    Where(cols.pk, utils::GetString(id));
  }
  const Write write = WriteOf({}, false);
  auto r = Run(DeleteSql(), &write);
  if (r.error) return {0, std::move(r.error)};
  return {r.exec.affected, std::nullopt};
}

Set::Set(std::string_view column, std::string value)
    : column_(column), value_(std::move(value)), sql_(parseField(column) + " = " + value_) {}

Set Set::To(std::string_view column, std::string_view value) {
  return Set(column, SqlQuote(value));
}

Set Set::Add(std::string_view column, int64_t n) {
  return AddOf(column, column, n);
}

Set Set::AddOf(std::string_view column, std::string_view source, int64_t n) {
  return Set(column, parseField(source) + " + " + std::to_string(n));
}

Set Set::If(std::string_view column, const Cond& test, const Set& then, const Set& otherwise) {
  return Set(column, "IF(" + test.sql() + ", " + then.value_ + ", " + otherwise.value_ + ")");
}

Set Set::AddFirst(std::string_view column, const DB& query, const Cond& test, int64_t fallback) {
  DB first = query;
  first.field_ = test.sql();
  first.limit_ = int64_t{1};
  return Set(column, parseField(column) + " + IFNULL((" + first.SelectSql() + "), " +
                         std::to_string(fallback) + ")");
}

}  // namespace models
