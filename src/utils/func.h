#pragma once
// Request-level helpers: the form flattener, JSON in and out of loose values, and
// the site URL builder.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "utils/value.h"

namespace utils {

// Each field's values joined with "," in the order given; invalid UTF-8 in names
// and values comes out as U+FFFD.
Row Inputs(const Form& form);

// Compact JSON by JsonWrite; "" when the value cannot be written.
std::string JsonEncode(const Value& v);

// The decoded value (numbers as double); "", text that is not JSON and null give
// the empty text. With key the text must hold an object and its member is returned
// (absent when missing).
Value JsonDecode(std::string_view text, const std::optional<std::string>& key = std::nullopt);

// Site URL from the current area, controller and action (baseUrl keys "MODULE_NAME",
// "CONTROLLER_NAME", "ACTION_NAME"). params: a Map of texts, a List of such maps, or
// a text taken as one ready key=value pair.
std::string Urls(const std::map<std::string, std::string>& baseUrl, std::string url,
                 const Value& params = Value());

}  // namespace utils
