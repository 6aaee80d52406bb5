#pragma once
// The pieces of SQL text the builder puts together. Names come from a table's
// columns and operators from fixed lists; values never become text until a
// connection quotes them (its own escaping, which follows the session's
// sql_mode), so no model writes SQL text of its own.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/value.h"

namespace models {

// The comparisons a condition may make.
enum class Op { kEq, kNe, kLt, kLe, kGt, kGe, kLike, kNotLike };
// The directions of an ORDER BY term.
enum class Dir { kAsc, kDesc };

// One term of an ORDER BY: a column (or an alias of the field list) and its direction.
struct OrderTerm {
  std::string column;
  Dir dir = Dir::kAsc;
};
using Ordering = std::vector<OrderTerm>;

// Turns a value into a complete quoted literal.
using Quoter = std::function<std::string(std::string_view)>;

// The literal MariaDB's client makes when backslash escapes are on (a backslash
// before NUL, LF, CR, Ctrl-Z, backslash and both quotes): how the *Sql()
// accessors show texts to tests. Statements sent are always quoted by their
// own connection.
std::string DisplayQuote(std::string_view value);

// A statement's text with its values held apart until a connection quotes them.
class Sql {
 public:
  Sql() = default;
  // Text the builder wrote itself: keywords, quoted names, numbers.
  explicit Sql(std::string text) { texts_.front() = std::move(text); }

  Sql& Add(std::string_view text);
  Sql& Add(const Sql& other);
  Sql& AddValue(std::string_view value);

  bool empty() const { return values_.empty() && texts_.front().empty(); }
  // The text with every value quoted by `quote`.
  std::string Render(const Quoter& quote) const;
  // Render(DisplayQuote).
  std::string Display() const;
  // The text before the first value: enough to tell a read from a write.
  const std::string& head() const { return texts_.front(); }
  // The values, in the order of their places in the text.
  const std::vector<std::string>& values() const { return values_; }

 private:
  std::vector<std::string> texts_{std::string()};  // one more than values_
  std::vector<std::string> values_;
};

// `name` quoted with backquotes; nothing for an empty name or one holding a
// backquote or a NUL, which no column of ours has and which could end the
// quoting.
std::optional<std::string> QuoteName(std::string_view name);

// A SELECT list: each member a column, "*", "column as alias", "count(*) as
// alias" or "sum(column) as alias" (keywords in any case). Anything else, or a
// name QuoteName refuses, is an error and nothing is sent.
struct FieldList {
  std::string sql;
  std::vector<std::string> columns;  // to check against the table
  std::vector<std::string> aliases;  // names ORDER BY may use besides the columns
  utils::Error error;
};
FieldList parseField(std::string_view list);

// The refusal of a name that is not one of the table's columns, a malformed
// field list, an operator outside Op, or a value that is not a single text or
// number.
inline constexpr std::string_view kUnknownColumn = "字段不存在";

// A condition over columns: terms compare a column with a value the connection
// quotes; groups join conditions with AND or OR and nest. `DB::Where` takes one
// and checks its columns against the table before anything is sent.
class Cond {
 public:
  // column = 'value'
  static Cond Eq(std::string_view column, std::string_view value);
  // column <op> 'value'
  static Cond Compare(std::string_view column, Op op, std::string_view value);
  // column BETWEEN 'low' AND 'high'
  static Cond Between(std::string_view column, std::string_view low, std::string_view high);
  // column IN ('v1','v2',...); an empty list matches no row.
  static Cond In(std::string_view column, const std::vector<std::string>& values);
  // Every one of them (AND); none given matches every row.
  static Cond All(std::initializer_list<Cond> conds);
  // Any one of them (OR); none given matches no row.
  static Cond Any(std::initializer_list<Cond> conds);
  static Cond Not(const Cond& cond);

  // The text as DisplayQuote shows it (tests).
  std::string sql() const { return sql_.Display(); }
  const Sql& statement() const { return sql_; }
  const std::vector<std::string>& columns() const { return columns_; }
  // A name QuoteName refused somewhere in the condition.
  const utils::Error& error() const { return error_; }
  // The one row a write under this condition can reach, when an `id` = N term
  // must hold (the row caches key on `id`).
  const std::optional<int64_t>& id() const { return id_; }

 private:
  Cond() = default;
  explicit Cond(Sql sql) : sql_(std::move(sql)) {}
  static Cond Term(std::string_view column, std::string_view op, std::string_view value);
  static Cond Join(std::initializer_list<Cond> conds, std::string_view glue, bool keep_id);

  Sql sql_;
  std::vector<std::string> columns_;
  utils::Error error_;
  std::optional<int64_t> id_;
};

// The row id a value of `id` names when MariaDB compares it with the integer
// column: decimal digits only; anything else names no single row for certain.
std::optional<int64_t> RowId(std::string_view value);

}  // namespace models
