#include "models/db/db.h"

#include <mysqld_error.h>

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

}  // namespace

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
  if (orm_) return orm_->Run(sql);
  StatementResult r;
  Handle h = Acquire(&r.error);
  if (!h) {
    r.code = 2002;
    return r;
  }
  return h->Run(sql);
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
  if (!id.IsAbsent()) Where(GetPk(), utils::GetString(id));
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
      if (fresh && (info.pinned || unknown_keys(info).empty())) return {info.columns, info.pk};
    }
  }
  TableInfo info;
  for (auto& r : Query("SHOW COLUMNS FROM " + parseField(table_))) {
    info.columns.push_back(r["Field"]);
    if (info.pk.empty() && (r["Key"] == "PRI" || r["Extra"] == "auto_increment"))
      info.pk = r["Field"];
  }
  // An unreachable server or a missing table: nothing worth remembering.
  if (info.columns.empty()) return {};
  if (info.pk.empty()) info.pk = info.columns.front();
  info.fetched = Clock::now();
  for (auto& k : unknown_keys(info))
    if (info.extras.size() < kMaxKnownExtras) info.extras.insert(std::move(k));
  Columns out{info.columns, info.pk};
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

std::pair<int64_t, utils::Error> DB::Insert(const utils::Row& row, bool sql_only) {
  auto build = [&](const Columns& cols) {
    std::string keys, values;
    for (const auto& [k, v] : KeepColumns(row, cols.names)) {
      if (!keys.empty()) {
        keys += ',';
        values += ',';
      }
      keys += parseField(*k);
      values += utils::SqlQuote(*v);
    }
    return "INSERT INTO " + parseField(table_) + " (" + keys + ") VALUES (" + values + ")";
  };
  std::string sql = build(TableColumns(&row, false));
  if (sql_only) return {0, sql};
  auto r = Run(sql);
  if (r.code == ER_BAD_FIELD_ERROR) {
    // Without a fresh column list a resend could only write a row of defaults.
    if (auto cols = TableColumns(&row, true); !cols.names.empty()) r = Run(build(cols));
  }
  if (r.error) return {0, std::move(r.error)};
  return {r.exec.insert_id, std::nullopt};
}

utils::Error DB::Update(const utils::Row& row, bool sql_only) {
  if (where_.empty()) return "更新条件不存在";
  auto build = [&](const Columns& cols) {
    std::string sets;
    for (const auto& [k, v] : KeepColumns(row, cols.names)) {
      if (!sets.empty()) sets += ',';
      sets += parseField(*k) + "=" + utils::SqlQuote(*v);
    }
    return "UPDATE " + parseField(table_) + " SET " + sets + " " + where_;
  };
  const Columns cols = TableColumns(&row, false);
  // "SET WHERE" is no statement: a map without a column has nothing to write.
  if (KeepColumns(row, cols.names).empty()) return "更新字段不存在";
  std::string sql = build(cols);
  if (sql_only) return sql;
  auto r = Run(sql);
  if (r.code == ER_BAD_FIELD_ERROR) {
    // Without a fresh column list a resend could only write a row of defaults.
    if (auto cols = TableColumns(&row, true); !cols.names.empty()) r = Run(build(cols));
  }
  return std::move(r.error);
}

utils::Error DB::Delete(const utils::Value& id) {
  if (!id.IsAbsent()) Where(GetPk(), utils::GetString(id));
  return Run("DELETE FROM " + parseField(table_) + " " + where_).error;
}

}  // namespace models
