/*
 * Flattens request forms into rows, converts loose values to and from JSON through boost::json,
 * and builds site URLs from the current area, controller and action, with an optional query and
 * the settings' urlmode deciding whether a leading /home is dropped.
 */
#include "utils/func.h"

#include <boost/json/parse.hpp>

#include "utils/common.h"
#include "utils/json.h"
#include "utils/settings.h"
#include "utils/utf8.h"

namespace utils {

Row Inputs(const Form& form) {
  Row out;
  for (const auto& [key, values] : form) {
    std::string joined;
    // Values join with commas in arrival order: ["1","2"] gives "1,2", and a field with no values
    // gives "".
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) joined.push_back(',');
      joined += values[i];
    }
    // Two names that differ only in bad bytes become one; the later one wins.
    out[utf8::Valid(key)] = utf8::Valid(joined);
  }
  return out;
}

std::string JsonEncode(const Value& v) {
  try {
    return JsonWrite(ToJson(v));
  } catch (const std::exception&) {
    return "";
  }
}

Value JsonDecode(std::string_view text, const std::optional<std::string>& key) {
  if (text.empty()) return Value("");
  boost::json::parse_options opt;
  // Bad bytes inside strings are kept by the parser and replaced by FromJson.
  opt.allow_invalid_utf8 = true;
  opt.max_depth = 1000;
  boost::json::error_code ec;
  boost::json::value doc =
      boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, {}, opt);
  // A parse error and a literal null both give the empty text, just as empty input does.
  if (ec || doc.is_null()) return Value("");
  if (!key) return FromJson(doc);
  // With a key, a non-object document gives the empty text, while a missing member gives an absent
  // value.
  if (!doc.is_object()) return Value("");
  const boost::json::value* member = doc.get_object().if_contains(*key);
  return member ? FromJson(*member) : Value();
}

namespace {

void AppendPairs(std::string& query, const Map& m) {
  for (const auto& [k, v] : m) {
    if (!query.empty()) query.push_back('&');
    query += k + "=" + GetString(v);
  }
}

}  // namespace

std::string Urls(const std::map<std::string, std::string>& baseUrl, std::string url,
                 const Value& params) {
  const auto name = [&](const char* k) {
    auto it = baseUrl.find(k);
    return it == baseUrl.end() ? std::string() : it->second;
  };
  const std::string area = name("MODULE_NAME");
  if (url.empty()) url = "/" + area + "/" + name("CONTROLLER_NAME") + "/" + name("ACTION_NAME");
  // Without the leading slash Split yields no empty first piece; "index" with area home and
  // controller user becomes "/home/user/index".
  if (url.front() == '/') url.erase(0, 1);
  std::vector<std::string> parts = Split(url, '/');
  if (parts.size() == 1)
    url = "/" + area + "/" + name("CONTROLLER_NAME") + "/" + parts[0];
  else if (parts.size() == 2)
    url = "/" + area + "/" + parts[0] + "/" + parts[1];
  else if (parts.size() == 3)
    url = "/" + parts[0] + "/" + parts[1] + "/" + parts[2];

  if (!params.IsAbsent()) {
    std::string query;
    if (params.IsMap()) {
      AppendPairs(query, params.AsMap());
    } else if (params.IsList()) {
      // List entries that are not maps are skipped.
      for (const auto& m : params.AsList())
        if (m.IsMap()) AppendPairs(query, m.AsMap());
    } else {
      query = GetString(params);
    }
    url += "?" + query;
  }

  // Equal compares loosely, so urlmode 2 matches as number or text; "/home/user/index" then
  // becomes "/user/index".
  if (Equal(Value(GetSettings().urlmode), Value(2)) && url.starts_with("/home") && url.size() > 5)
    url.erase(0, 5);
  return url;
}

}  // namespace utils
