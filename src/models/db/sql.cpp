/*
 * Builds SQL text with the values held apart, so they are quoted only when the text is rendered.
 * Sql interleaves texts_ and values_ as text, value, text, and so on; Add, AddValue and Render
 * rely on texts_ holding one more entry than values_. The Cond factories quote column names
 * through QuoteName. Each condition gathers the columns it names, the first error, and an id when
 * it pins a single row by `id`. parseField turns a comma-separated field list into quoted SQL
 * along with its columns and aliases.
 */
#include "models/db/sql.h"

#include <algorithm>

#include "utils/common.h"

namespace models {

// Each value is wrapped in single quotes, with backslash escapes for NUL, newline, CR, ctrl-Z,
// backslash and both quote marks, so it's becomes 'it\'s'.
std::string DisplayQuote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  out.push_back('\'');
  for (char c : value) {
    switch (c) {
      case '\0':
        out += "\\0";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\032':
        out += "\\Z";
        break;
      case '\\':
      case '\'':
      case '"':
        out.push_back('\\');
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

Sql& Sql::Add(std::string_view text) {
  texts_.back().append(text);
  return *this;
}

// The other's first text joins our last text, and each of its values is then appended with the
// text that follows it. For example, texts ["a=",""] with values ["1"], plus [" AND b=",""] with
// ["2"], gives texts ["a="," AND b=",""] and values ["1","2"].
Sql& Sql::Add(const Sql& other) {
  texts_.back().append(other.texts_.front());
  for (size_t i = 0; i < other.values_.size(); ++i) {
    values_.push_back(other.values_[i]);
    texts_.push_back(other.texts_[i + 1]);
  }
  return *this;
}

// The new empty text slot after the value makes later Add calls land behind it.
Sql& Sql::AddValue(std::string_view value) {
  values_.emplace_back(value);
  texts_.emplace_back();
  return *this;
}

// The quote function decides how each value becomes text; Display passes DisplayQuote.
std::string Sql::Render(const Quoter& quote) const {
  std::string out = texts_.front();
  for (size_t i = 0; i < values_.size(); ++i) {
    out += quote(values_[i]);
    out += texts_[i + 1];
  }
  return out;
}

std::string Sql::Display() const {
  return Render(DisplayQuote);
}

// Names that are empty or contain a backtick or NUL are refused; any other name is wrapped in
// backticks as given, so order becomes `order`.
std::optional<std::string> QuoteName(std::string_view name) {
  if (name.empty() || name.find('`') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::string out;
  out.reserve(name.size() + 2);
  out.push_back('`');
  out.append(name);
  out.push_back('`');
  return out;
}

namespace {

// "word as alias" split at a lone " as " (any case); nothing when there is none.
std::optional<std::pair<std::string, std::string>> SplitAlias(const std::string& member) {
  const std::string lower = utils::Lower(member);
  const size_t at = lower.find(" as ");
  // With two or more " as " the member is not split and goes on as a bare name.
  if (at == std::string::npos || lower.find(" as ", at + 1) != std::string::npos)
    return std::nullopt;
  return std::pair{utils::Trim(member.substr(0, at)), utils::Trim(member.substr(at + 4))};
}

}  // namespace

// Each member is "*", "expr AS alias" or a bare column, and an alias expression is count(*),
// sum(column) or a column. One unquotable name refuses the whole list. For example, "id,
// sum(price) as total" gives `id`,SUM(`price`) AS `total` with columns {id, price} and aliases
// {total}.
FieldList parseField(std::string_view list) {
  FieldList out;
  auto refuse = [&out] {
    out.error = std::string(kUnknownColumn);
    out.sql.clear();
    return out;
  };
  for (const auto& raw : utils::Split(list, ',')) {
    const std::string member = utils::Trim(raw);
    std::string piece;
    if (member == "*") {
      piece = "*";
    } else if (auto alias = SplitAlias(member)) {
      const auto& [expr, name] = *alias;
      const auto quoted_alias = QuoteName(name);
      if (!quoted_alias) return refuse();
      const std::string lower = utils::Lower(expr);
      std::string column;
      if (lower == "count(*)") {
        piece = "COUNT(*)";
      } else if (lower.rfind("sum(", 0) == 0 && lower.back() == ')') {
        // Cutting four characters from the front and one from the end strips "sum(" and ")".
        column = utils::Trim(expr.substr(4, expr.size() - 5));
        const auto quoted = QuoteName(column);
        if (!quoted) return refuse();
        piece = "SUM(" + *quoted + ")";
      } else {
        column = expr;
        const auto quoted = QuoteName(column);
        if (!quoted) return refuse();
        piece = *quoted;
      }
      // COUNT(*) leaves column empty, so it records no column but still records its alias.
      if (!column.empty()) out.columns.push_back(column);
      out.aliases.push_back(name);
      piece += " AS " + *quoted_alias;
    } else {
      const auto quoted = QuoteName(member);
      if (!quoted) return refuse();
      out.columns.push_back(member);
      piece = *quoted;
    }
    out.sql += (out.sql.empty() ? "" : ",") + piece;
  }
  if (out.sql.empty()) return refuse();
  return out;
}

std::optional<int64_t> RowId(std::string_view value) {
  // Only plain digit strings of at most 18 digits pass, which stays below the int64 limit so stoll
  // cannot overflow; signs and spaces are refused.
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

std::optional<std::string_view> OpText(Op op) {
  switch (op) {
    case Op::kEq:
      return "=";
    case Op::kNe:
      return "!=";
    case Op::kLt:
      return "<";
    case Op::kLe:
      return "<=";
    case Op::kGt:
      return ">";
    case Op::kGe:
      return ">=";
    case Op::kLike:
      return "LIKE";
    case Op::kNotLike:
      return "NOT LIKE";
  }
  return std::nullopt;  // a value cast from outside the list
}

}  // namespace

// The column's quoted name, or a condition that carries the refusal.
Cond Cond::Term(std::string_view column, std::string_view op, std::string_view value) {
  Cond c;
  c.columns_.emplace_back(column);
  const auto name = QuoteName(column);
  if (!name) {
    c.error_ = std::string(kUnknownColumn);
    c.sql_ = Sql("FALSE");
    return c;
  }
  // Only the value is held apart; the quoted name and operator become fixed text.
  c.sql_ = Sql(*name + " " + std::string(op) + " ");
  c.sql_.AddValue(value);
  return c;
}

Cond Cond::Eq(std::string_view column, std::string_view value) {
  Cond c = Term(column, "=", value);
  // Only equality on `id` with a digit string pins a row, so Eq("id","42") sets 42 and
  // Eq("id","-1") sets nothing.
  if (!c.error_) c.id_ = IdOf(column, value);
  return c;
}

Cond Cond::Compare(std::string_view column, Op op, std::string_view value) {
  if (op == Op::kEq) return Eq(column, value);
  const auto text = OpText(op);
  if (!text) {
    // An operator outside the list still yields a term, but one that carries the error.
    Cond c = Term(column, "=", value);
    c.error_ = std::string(kUnknownColumn);
    return c;
  }
  return Term(column, *text, value);
}

Cond Cond::Between(std::string_view column, std::string_view low, std::string_view high) {
  Cond c = Term(column, "BETWEEN", low);
  if (!c.error_) c.sql_.Add(" AND ").AddValue(high);
  return c;
}

Cond Cond::In(std::string_view column, const std::vector<std::string>& values) {
  Cond c;
  c.columns_.emplace_back(column);
  const auto name = QuoteName(column);
  if (!name) c.error_ = std::string(kUnknownColumn);
  // An empty IN list becomes FALSE because it matches nothing; the error is set only for a bad
  // name.
  if (!name || values.empty()) {
    c.sql_ = Sql("FALSE");
    return c;
  }
  c.sql_ = Sql(*name + " IN (");
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) c.sql_.Add(",");
    c.sql_.AddValue(values[i]);
  }
  c.sql_.Add(")");
  // A one-value IN is the same as equality, so it can pin a row.
  if (values.size() == 1) c.id_ = IdOf(column, values.front());
  return c;
}

Cond Cond::Join(std::initializer_list<Cond> conds, std::string_view glue, bool keep_id) {
  // A lone condition comes back unchanged, without parentheses, and keeps its id.
  if (conds.size() == 1) return *conds.begin();
  Cond out;
  out.sql_ = Sql("(");
  bool first = true;
  for (const Cond& c : conds) {
    if (!first) out.sql_.Add(glue);
    first = false;
    out.sql_.Add(c.sql_);
    out.columns_.insert(out.columns_.end(), c.columns_.begin(), c.columns_.end());
    // The first error met is kept.
    if (!out.error_) out.error_ = c.error_;
    // Under AND every matched row satisfies each part, so the first pinned id holds for the whole
    // condition.
    if (keep_id && !out.id_) out.id_ = c.id_;
  }
  out.sql_.Add(")");
  return out;
}

Cond Cond::All(std::initializer_list<Cond> conds) {
  if (conds.size() == 0) return Cond(Sql("TRUE"));
  return Join(conds, " AND ", true);
}

Cond Cond::Any(std::initializer_list<Cond> conds) {
  if (conds.size() == 0) return Cond(Sql("FALSE"));
  // Either branch may hold: no single row is certain.
  Cond out = Join(conds, " OR ", false);
  if (conds.size() > 1) out.id_.reset();
  return out;
}

Cond Cond::Not(const Cond& cond) {
  Cond out = cond;
  out.sql_ = Sql("NOT (");
  out.sql_.Add(cond.sql_).Add(")");
  // A negation pins no row; its columns and error are kept.
  out.id_.reset();
  return out;
}

}  // namespace models
