#pragma once
// The one JSON writer of the server (answers, hub payloads, stored JSON columns)
// and the conversions between Boost.JSON values and utils::Value.
#include <boost/json/value.hpp>
#include <string>

#include "utils/value.h"

namespace utils {

// Object keys in ascending byte order; <, >, & and U+2028/U+2029 escaped as \u003c
// style; invalid UTF-8 written as U+FFFD; numbers as Go's encoding/json writes them.
// indent: two spaces per level, one member per line. Throws std::invalid_argument on
// NaN or infinity, which JSON cannot hold.
std::string JsonWrite(const boost::json::value& v, bool indent = false);

// Absent -> null, lists -> arrays, maps -> objects.
boost::json::value ToJson(const Value& v);
// An object of strings.
boost::json::value ToJson(const Row& row);
// An array of objects; an empty list is null.
boost::json::value ToJson(const Rows& rows);
// null -> absent, every number -> double, arrays -> List, objects -> Map.
Value FromJson(const boost::json::value& v);

}  // namespace utils
