#pragma once
// The loosely typed values that flow through the system: form fields, rows,
// JSON members. `Value` tells the kinds apart that the helpers decide on.
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace utils {

struct Value;
using List = std::vector<Value>;
using Map = std::map<std::string, Value>;

// A database row or a flattened form: column (or field) name -> text.
using Row = std::map<std::string, std::string>;
// A list of rows in the database's order. Written to JSON, an empty list is null.
using Rows = std::vector<Row>;
// A parsed request form: every field with all its values, body values first.
using Form = std::map<std::string, std::vector<std::string>>;
// An error text, or nothing on success.
using Error = std::optional<std::string>;

struct Value {
  using Variant = std::variant<std::monostate, bool, int64_t, double, std::string, List, Map>;
  Variant v;

  Value() = default;
  Value(bool b) : v(b) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T i) : v(static_cast<int64_t>(i)) {}
  Value(double d) : v(d) {}
  Value(float f) : v(static_cast<double>(f)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(List l) : v(std::move(l)) {}
  Value(Map m) : v(std::move(m)) {}
  Value(const std::vector<std::string>& texts);
  Value(const std::vector<int64_t>& ints);
  Value(const Row& row);

  bool IsAbsent() const { return std::holds_alternative<std::monostate>(v); }
  bool IsBool() const { return std::holds_alternative<bool>(v); }
  bool IsInt() const { return std::holds_alternative<int64_t>(v); }
  bool IsDouble() const { return std::holds_alternative<double>(v); }
  bool IsText() const { return std::holds_alternative<std::string>(v); }
  bool IsList() const { return std::holds_alternative<List>(v); }
  bool IsMap() const { return std::holds_alternative<Map>(v); }

  bool AsBool() const { return std::get<bool>(v); }
  int64_t AsInt() const { return std::get<int64_t>(v); }
  double AsDouble() const { return std::get<double>(v); }
  const std::string& AsText() const { return std::get<std::string>(v); }
  const List& AsList() const { return std::get<List>(v); }
  const Map& AsMap() const { return std::get<Map>(v); }

  bool operator==(const Value& o) const { return v == o.v; }
};

}  // namespace utils
