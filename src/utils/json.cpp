/*
 * Serializes Boost.JSON values to text by hand and converts between Boost.JSON values and
 * utils::Value, Row and Rows. Write walks a value recursively and appends to one output string:
 * strings go through WriteString, doubles through WriteDouble, and objects are written with their
 * members sorted by key. The output escapes text so it can sit inside an HTML page or a script,
 * and numbers are formatted in Go's style. FromJson runs the other way, turning every number into
 * a double and passing each string and key through utf8::Valid.
 */
#include "utils/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "utils/utf8.h"

namespace utils {
namespace json = boost::json;

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes are handled one at a time. Any byte of 0x80 or above starts a multi-byte sequence,
// which utf8::Decode reads; the loop then moves on by that sequence's length.
void WriteString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // Control characters and the three that would let a JSON text be read as
          // markup when it lands inside an HTML page.
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    utf8::Rune r = utf8::Decode(s, i);
    // A sequence that does not decode is replaced as a whole by the replacement character, so the
    // output stays valid UTF-8.
    if (r.bad) out += "\\ufffd";
    // Line and paragraph separators end a statement in JavaScript.
    else if (r.cp == 0x2028)
      out += "\\u2028";
    else if (r.cp == 0x2029)
      out += "\\u2029";
    else
      out.append(s.substr(i, r.size));
    i += r.size;
  }
  out.push_back('"');
}

// Magnitudes below 1e-6 or at least 1e21 are written in scientific form, and all others in plain
// fixed form. Both use the shortest digits that read back to the same double: 0.5 gives "0.5",
// 1e20 gives twenty-one digits, and 1e21 gives "1e+21".
void WriteDouble(std::string& out, double d) {
  if (!std::isfinite(d))
    throw std::invalid_argument("json: unsupported value: " + std::to_string(d));
  char buf[64];
  const double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    // A negative exponent loses its leading zero (1e-07 -> 1e-7), as in Go.
    size_t n = s.size();
    // For example "1.5e-07" has 'e', '-' and '0' in its last four characters, so the '0' is erased
    // to give "1.5e-7". Exponents with two significant digits, such as e-10, are left alone.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    out += s;
  } else {
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    out.append(buf, res.ptr);
  }
}

void NewLine(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void Write(std::string& out, const json::value& v, bool indent, int depth) {
  switch (v.kind()) {
    case json::kind::null:
      out += "null";
      break;
    case json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case json::kind::int64:
      out += std::to_string(v.get_int64());
      break;
    case json::kind::uint64:
      out += std::to_string(v.get_uint64());
      break;
    case json::kind::double_:
      WriteDouble(out, v.get_double());
      break;
    case json::kind::string:
      WriteString(out, v.get_string());
      break;
    case json::kind::array: {
      const json::array& arr = v.get_array();
      // Empty containers are written as "[]" or "{}" even when indenting, so no newline ends up
      // between the brackets.
      if (arr.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : arr) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) NewLine(out, depth + 1);
        Write(out, e, indent, depth + 1);
      }
      if (indent) NewLine(out, depth);
      out.push_back(']');
      break;
    }
    case json::kind::object: {
      const json::object& obj = v.get_object();
      if (obj.empty()) {
        out += "{}";
        break;
      }
      // Pointers to the members are sorted instead of the members, which leaves the caller's
      // object as it is. The output then depends only on the content, not on the order of
      // insertion.
      std::vector<const json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      // string_view compares bytes as unsigned char, which is code point order in UTF-8.
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out.push_back('{');
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) NewLine(out, depth + 1);
        WriteString(out, kv->key());
        out += indent ? ": " : ":";
        Write(out, kv->value(), indent, depth + 1);
      }
      if (indent) NewLine(out, depth);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string JsonWrite(const json::value& v, bool indent) {
  std::string out;
  Write(out, v, indent, 0);
  return out;
}

// Each alternative of the variant maps to one JSON kind. List and Map recurse through ToJson, and
// any alternative not named here is handed to the json::value constructor unchanged.
json::value ToJson(const Value& v) {
  return std::visit(
      [](const auto& x) -> json::value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return json::string(x);
        } else if constexpr (std::is_same_v<T, List>) {
          json::array a;
          a.reserve(x.size());
          for (const auto& e : x) a.push_back(ToJson(e));
          return a;
        } else if constexpr (std::is_same_v<T, Map>) {
          json::object o;
          o.reserve(x.size());
          for (const auto& [k, e] : x) o.emplace(k, ToJson(e));
          return o;
        } else {
          return json::value(x);
        }
      },
      v.v);
}

json::value ToJson(const Row& row) {
  json::object o;
  o.reserve(row.size());
  for (const auto& [k, s] : row) o.emplace(k, s);
  return o;
}

// An empty Rows gives null rather than [], so the caller receives null when nothing was found.
json::value ToJson(const Rows& rows) {
  if (rows.empty()) return nullptr;
  json::array a;
  a.reserve(rows.size());
  for (const auto& r : rows) a.push_back(ToJson(r));
  return a;
}

Value FromJson(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      return Value();
    case json::kind::bool_:
      return Value(v.get_bool());
    case json::kind::int64:
      // Integers become doubles, so values beyond 2^53 in magnitude lose their low digits.
      return Value(static_cast<double>(v.get_int64()));
    case json::kind::uint64:
      return Value(static_cast<double>(v.get_uint64()));
    case json::kind::double_:
      return Value(v.get_double());
    case json::kind::string:
      return Value(utf8::Valid(v.get_string()));
    case json::kind::array: {
      List l;
      l.reserve(v.get_array().size());
      for (const auto& e : v.get_array()) l.push_back(FromJson(e));
      return Value(std::move(l));
    }
    case json::kind::object: {
      Map m;
      // Keys are made valid before being inserted. If two keys end up equal after that, the later
      // one overwrites the earlier.
      for (const auto& kv : v.get_object()) m[utf8::Valid(kv.key())] = FromJson(kv.value());
      return Value(std::move(m));
    }
  }
  // Reached only if the kind matches none of the cases above.
  return Value();
}

}  // namespace utils
