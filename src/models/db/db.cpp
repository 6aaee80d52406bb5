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
    out += parseField(field) + " = " + utils::SqlQuote(value) + " ";
  }
  return out;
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

std::string parseField(std::string_view list) {
  std::string out;
  bool first_member = true;
  for (auto member : utils::Split(list, ',')) {
    if (!first_member) out += ',';
    first_member = false;
    bool first_part = true;
    for (auto raw : utils::Split(member, '.')) {
      if (!first_part) out += '.';
      first_part = false;
      std::string part = utils::Trim(raw);
      bool verbatim = part == "*" || (!part.empty() && part.front() == '(') ||
                      part.find(" as ") != std::string::npos;
      out += verbatim ? part : "`" + part + "`";
    }
  }
  return out;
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
  return *this;
}

DB& DB::Field(std::string_view list) {
  field_ = parseField(list);
  return *this;
}

void DB::AddCondition(const std::string& cond) {
  if (cond.empty()) return;
  where_ += where_.empty() ? " WHERE " : " AND ";
  where_ += cond;
}

DB& DB::Where(const utils::Value& cond) {
  if (cond.IsMap()) {
    std::vector<std::pair<std::string, std::string>> terms;
    for (const auto& [k, v] : cond.AsMap()) terms.emplace_back(k, utils::GetString(v));
    AddCondition(EqualityTerms(terms));
  } else if (cond.IsText()) {
    AddCondition("(" + cond.AsText() + ")");
  }
  return *this;
}

DB& DB::Where(const utils::Row& cond) {
  AddCondition(EqualityTerms({cond.begin(), cond.end()}));
  return *this;
}

DB& DB::Where(const utils::Value& field, const utils::Value& value) {
  AddCondition(EqualityTerms({{utils::GetString(field), utils::GetString(value)}}));
  return *this;
}

DB& DB::Where(const utils::Value& field, std::string_view op, const utils::Value& value) {
  bool in = utils::Lower(op) == "in";
  std::string values;
  auto add = [&](std::string_view member) {
    if (!values.empty()) values += ',';
    values += utils::SqlQuote(member);
  };
  if (value.IsList()) {
    for (const auto& member : value.AsList()) add(utils::GetString(member));
  } else if (in && value.IsText()) {
    for (auto member : utils::Split(value.AsText(), ',')) add(member);
  } else {
    values = utils::SqlQuote(utils::GetString(value));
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
               utils::SqlQuote(utils::GetString(low)) + " AND " +
               utils::SqlQuote(utils::GetString(high)) + " ");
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

StatementResult DB::Run(std::string_view sql) {
  StatementResult r;
  if (InjectedFault(sql, r)) {
  } else if (orm_) {
    r = orm_->Run(sql);
  } else if (Handle h = Acquire(&r.error)) {
    r = h->Run(sql);
  } else {
    r.code = CR_CONNECTION_ERROR;
  }
  if (r.error && KindOfCode(r.code) == ErrorKind::kConnection) {
    ++connection_failures;
    SPDLOG_ERROR("database unavailable: {}", *r.error);
  }
  return r;
}

utils::Rows DB::Query(std::string_view sql) {
  return Run(sql).rows;
}

std::pair<ExecResult, utils::Error> DB::Exec(std::string_view sql) {
  auto r = Run(sql);
  return {r.exec, std::move(r.error)};
}

utils::Rows DB::Select(bool sql_only) {
  if (utils::Empty(table_)) return {};
  std::string sql = "SELECT " + field_ + " FROM " + parseField(table_) + join_ + " " + where_;
  if (!utils::Empty(group_)) sql += " GROUP BY " + parseField(group_);
  if (!utils::Empty(order_)) sql += " ORDER BY " + order_;
  sql += LimitClause();
  if (sql_only) return {utils::Row{{"sql", sql}}};
  return Query(sql);
}

utils::Row DB::Find(const utils::Value& id) {
  if (!id.IsAbsent()) {
    auto cols = TableColumns(nullptr, false);
    if (cols.error) return {};
    Where(cols.pk, utils::GetString(id));
  }
  limit_ = int64_t{1};
  auto rows = Select();
  return rows.empty() ? utils::Row() : std::move(rows.front());
}

std::string DB::GetField(std::string_view name) {
  field_ = parseField(name);
  auto row = Find();
  auto it = row.find(std::string(name));
  return it == row.end() ? "" : it->second;
}

std::vector<std::string> DB::GetColumn(std::string_view name) {
  field_ = parseField(name);
  std::vector<std::string> out;
  std::string key(name);
  for (auto& row : Select()) {
    auto it = row.find(key);
    out.push_back(it == row.end() ? "" : std::move(it->second));
  }
  return out;
}

int64_t DB::Count() {
  if (utils::Empty(table_)) return 0;
  auto rows = Query("SELECT COUNT(*) as counts FROM " + parseField(table_) + " " + where_);
  return rows.empty() ? 0 : utils::GetInt(rows.front()["counts"]);
}

double DB::Sum(std::string_view expr) {
  if (utils::Empty(table_)) return 0;
  auto rows = Query("SELECT SUM(" + std::string(expr) + ") as sums FROM " + parseField(table_) +
                    " " + where_);
  if (rows.empty()) return 0;
  return std::strtod(rows.front()["sums"].c_str(), nullptr);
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
  auto shown = Run("SHOW COLUMNS FROM " + parseField(table_));
  if (shown.error) return {{}, {}, std::move(shown.error)};
  TableInfo info;
  for (auto& r : shown.rows) {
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

std::vector<std::pair<const std::string*, const std::string*>> KeepColumns(
    const utils::Row& row, const std::vector<std::string>& columns) {
  std::set<std::string_view> cols(columns.begin(), columns.end());
  std::vector<std::pair<const std::string*, const std::string*>> kept;
  for (const auto& [k, v] : row)
    if (cols.count(k)) kept.emplace_back(&k, &v);
  return kept;
}

}  // namespace

utils::Error DB::Write(const utils::Row& row, bool sql_only,
                       const std::function<std::string(const Kept&)>& build,
                       StatementResult* result) {
  // The statement for the row's column entries, or why there is none.
  auto statement = [&](const Columns& cols) -> std::pair<std::string, utils::Error> {
    if (cols.error) return {"", cols.error};
    Kept kept = KeepColumns(row, cols.names);
    // No column list must never mean a row of defaults (or nothing) reported as written.
    if (kept.empty()) return {"", std::string(kNothingToWrite)};
    return {build(kept), std::nullopt};
  };
  auto [sql, err] = statement(TableColumns(&row, false));
  if (err) return err;
  if (sql_only) return sql;
  *result = Run(sql);
  if (result->code == ER_BAD_FIELD_ERROR) {
    // A cached column that is gone: send once more with a fresh list, or keep the
    // first failure when none can be had.
    auto [fresh, fresh_err] = statement(TableColumns(&row, true));
    if (!fresh_err) *result = Run(fresh);
  }
  return std::move(result->error);
}

std::pair<int64_t, utils::Error> DB::Insert(const utils::Row& row, bool sql_only) {
  auto build = [&](const Kept& kept) {
    std::string keys, values;
    for (const auto& [k, v] : kept) {
      if (!keys.empty()) {
        keys += ',';
        values += ',';
      }
      keys += parseField(*k);
      values += utils::SqlQuote(*v);
    }
    return "INSERT INTO " + parseField(table_) + " (" + keys + ") VALUES (" + values + ")";
  };
  StatementResult r;
  if (auto err = Write(row, sql_only, build, &r)) return {0, std::move(err)};
  return {r.exec.insert_id, std::nullopt};
}

utils::Error DB::Update(const utils::Row& row, bool sql_only) {
  if (where_.empty()) return "更新条件不存在";
  auto build = [&](const Kept& kept) {
    std::string sets;
    for (const auto& [k, v] : kept) {
      if (!sets.empty()) sets += ',';
      sets += parseField(*k) + "=" + utils::SqlQuote(*v);
    }
    return "UPDATE " + parseField(table_) + " SET " + sets + " " + where_;
  };
  StatementResult r;
  return Write(row, sql_only, build, &r);
}

utils::Error DB::Delete(const utils::Value& id) {
  if (!id.IsAbsent()) {
    auto cols = TableColumns(nullptr, false);
    if (cols.error) return cols.error;
    Where(cols.pk, utils::GetString(id));
  }
  return Run("DELETE FROM " + parseField(table_) + " " + where_).error;
}

}  // namespace models
