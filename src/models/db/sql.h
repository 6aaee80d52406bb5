#pragma once
// The pieces of SQL text the builder puts together: quoted values, quoted
// names, and conditions whose values are always quoted. Models compose
// conditions from these; none of them writes SQL text of its own.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace models {

// A backslash before every character of "\/<`=.?>'\"&": the text can then sit
// inside single quotes, and a name or operator inside it stays inert.
std::string SqlEscape(std::string_view s);
// SqlEscape(s) inside single quotes: a literal ready for a statement.
std::string SqlQuote(std::string_view s);

// Quotes each part of a comma list of (optionally dotted) names with backquotes;
// "*", "(..." and members with " as " stay as written.
std::string parseField(std::string_view list);

// A condition over columns: terms compare a column with a value the builder
// quotes; groups join conditions with AND or OR and nest. `DB::Where` takes one.
class Cond {
 public:
  // column = 'value'
  static Cond Eq(std::string_view column, std::string_view value);
  // column <op> 'value'; op is one of = != <> < <= > >= like, "not like".
  static Cond Compare(std::string_view column, std::string_view op, std::string_view value);
  // column IN ('v1','v2',...); an empty list matches no row.
  static Cond In(std::string_view column, const std::vector<std::string>& values);
  // Every one of them (AND); none given matches every row.
  static Cond All(std::initializer_list<Cond> conds);
  // Any one of them (OR); none given matches no row.
  static Cond Any(std::initializer_list<Cond> conds);
  static Cond Not(const Cond& cond);

  const std::string& sql() const { return sql_; }
  // The one row a write under this condition can reach, when an `id` = N term
  // must hold (the row caches key on `id`).
  const std::optional<int64_t>& id() const { return id_; }

 private:
  Cond(std::string sql, std::optional<int64_t> id = std::nullopt) : sql_(std::move(sql)), id_(id) {}
  static Cond Join(std::initializer_list<Cond> conds, std::string_view glue, bool keep_id);

  std::string sql_;
  std::optional<int64_t> id_;
};

// The row id a value of `id` names when MariaDB compares it with the integer
// column: decimal digits only; anything else names no single row for certain.
std::optional<int64_t> RowId(std::string_view value);

}  // namespace models
