#include "models/db/sql.h"

#include <algorithm>
#include <stdexcept>

#include "utils/common.h"

namespace models {

std::string SqlEscape(std::string_view s) {
  // One pass does what the ordered replacements do: only the backslash could be
  // created by another replacement, and each character is handled once here.
  std::string out;
  out.reserve(s.size() + 8);
  static constexpr std::string_view kSpecial = "\\/<`=.?>'\"&";
  for (char c : s) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string SqlQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('\'');
  out.append(SqlEscape(s));
  out.push_back('\'');
  return out;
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

std::optional<int64_t> RowId(std::string_view value) {
  if (value.empty() || value.size() > 18 ||
      !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoll(std::string(value));
}

namespace {

std::optional<int64_t> IdOf(std::string_view column, std::string_view value) {
  if (column != "id") return std::nullopt;
  return RowId(value);
}

}  // namespace

Cond Cond::Eq(std::string_view column, std::string_view value) {
  return Cond(parseField(column) + " = " + SqlQuote(value), IdOf(column, value));
}

Cond Cond::Compare(std::string_view column, std::string_view op, std::string_view value) {
  static constexpr std::string_view kOps[] = {
      "=", "!=", "<>", "<", "<=", ">", ">=", "like", "not like"};
  const std::string lower = utils::Lower(op);
  if (std::find(std::begin(kOps), std::end(kOps), lower) == std::end(kOps))
    throw std::invalid_argument("unknown comparison " + lower);
  if (lower == "=") return Eq(column, value);
  return Cond(parseField(column) + " " + lower + " " + SqlQuote(value));
}

Cond Cond::In(std::string_view column, const std::vector<std::string>& values) {
  if (values.empty()) return Cond("FALSE");
  std::string list;
  for (const auto& v : values) {
    if (!list.empty()) list += ',';
    list += SqlQuote(v);
  }
  std::optional<int64_t> id;
  if (values.size() == 1) id = IdOf(column, values.front());
  return Cond(parseField(column) + " IN (" + list + ")", id);
}

Cond Cond::Join(std::initializer_list<Cond> conds, std::string_view glue, bool keep_id) {
  if (conds.size() == 1) return *conds.begin();
  std::string sql = "(";
  std::optional<int64_t> id;
  for (const Cond& c : conds) {
    if (sql.size() > 1) sql += glue;
    sql += c.sql_;
    if (keep_id && !id) id = c.id_;
  }
  return Cond(sql + ")", id);
}

Cond Cond::All(std::initializer_list<Cond> conds) {
  if (conds.size() == 0) return Cond("TRUE");
  return Join(conds, " AND ", true);
}

Cond Cond::Any(std::initializer_list<Cond> conds) {
  if (conds.size() == 0) return Cond("FALSE");
  // Either branch may hold: no single row is certain.
  Cond out = Join(conds, " OR ", false);
  if (conds.size() > 1) out.id_.reset();
  return out;
}

Cond Cond::Not(const Cond& cond) {
  return Cond("NOT (" + cond.sql_ + ")");
}

}  // namespace models
