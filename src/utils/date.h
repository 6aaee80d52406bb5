#pragma once
// Date texts ("2021-03-04 05:06:07", server local time) and Unix times.
#include <cstdint>
#include <string>
#include <string_view>

namespace utils {

// The current local time as a date text.
std::string Now();
// Now().
std::string Date();
// format with Y, m, d, H, i, s replaced by the fields of the current time.
std::string Date(std::string_view format);
// format with every Y, m, d, H, i, s (in that order) replaced by the digits as they
// stand in the date text; "" when the text lacks a date or a time of three fields.
std::string Date(std::string_view format, std::string_view date);
// Unix seconds as a local date text, passed through Date(format, ...) when format is given.
std::string TimeToDate(int64_t seconds, std::string_view format = "");
// The date text read as local time; -62135596800 (year 1) when it does not parse.
int64_t DateToTime(std::string_view date);
// The current Unix time in seconds, or in milliseconds.
int64_t Time(bool ms = false);

}  // namespace utils
