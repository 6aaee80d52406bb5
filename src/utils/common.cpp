#include "utils/common.h"

#include <charconv>
#include <limits>

namespace utils {

bool Empty(const Value& v) {
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return true;
        else if constexpr (std::is_same_v<T, bool>) return !x;
        else if constexpr (std::is_same_v<T, int64_t>) return x == 0;
        else if constexpr (std::is_same_v<T, double>) return x == 0.0;
        else if constexpr (std::is_same_v<T, std::string>) return x.empty() || x == "0";
        else return x.empty();
      },
      v.v);
}

namespace {

int64_t ParseInt(std::string_view s) {
  if (s.empty()) return 0;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return 0;
  // Accumulate as a negative number so that INT64_MIN is representable.
  int64_t acc = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return 0;
    int d = c - '0';
    if (!overflow) {
      if (acc < (std::numeric_limits<int64_t>::min() + d) / 10) overflow = true;
      else acc = acc * 10 - d;
    }
  }
  if (overflow) return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  if (!neg) return acc == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -acc;
  return acc;
}

}  // namespace

int64_t GetInt(const Value& v) {
  if (v.IsInt()) return v.AsInt();
  if (v.IsText()) return ParseInt(v.AsText());
  if (v.IsDouble()) {
    double d = v.AsDouble();
    if (d != d) return 0;
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  if (v.IsBool()) return v.AsBool() ? 1 : 0;
  return 0;
}

std::string GetString(const Value& v) {
  if (v.IsText()) return v.AsText();
  if (v.IsInt()) return std::to_string(v.AsInt());
  if (v.IsDouble()) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v.AsDouble(), std::chars_format::scientific);
    std::string s(buf, res.ptr);
    for (auto& c : s)
      if (c == 'e') c = 'E';
    return s;
  }
  if (v.IsBool()) return v.AsBool() ? "true" : "false";
  return "";
}

std::string SqlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (char c : s) {
    switch (c) {
      case '\\': case '/': case '<': case '`': case '=': case '.':
      case '?': case '>': case '\'': case '"': case '&':
        out.push_back('\\');
        [[fallthrough]];
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace utils

namespace utils {

std::string Trim(std::string_view s, std::string_view mask) {
  size_t b = s.find_first_not_of(mask);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(mask);
  return std::string(s.substr(b, e - b + 1));
}

std::string Trim(std::string_view s) { return Trim(s, " \t\n\r\v\f"); }

}  // namespace utils
