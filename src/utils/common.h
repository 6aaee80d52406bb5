#pragma once
// Loose value conversions on which the whole program's notion of missing, zero
// and "the same" rests, plus small text utilities.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/value.h"

namespace utils {

// "", "0", 0, 0.0, false, absent and empty lists/maps are empty.
bool Empty(const Value& v);
// Whole-text decimal parse for texts (0 when not a number, clamped to int64).
int64_t GetInt(const Value& v);
// Texts as they are, integers in decimal, floats in shortest exponent form (1.2E+01).
std::string GetString(const Value& v);
// Loose equality by the kinds of both sides.
bool Equal(const Value& a, const Value& b);
// Is the needle in the list (comparison chosen by the needle's kind)?
bool InArray(const Value& needle, const Value& haystack);
// & < > " ' as HTML character references: a text safe in an HTML body or attribute.
std::string HtmlEscape(std::string_view s);
// HTML character references decoded: the named ones of HtmlEscape plus &apos;
// and &nbsp;, and numeric ones (&#39; &#x27;) of valid code points written as
// UTF-8. Anything else stays as written.
std::string HtmlUnescape(std::string_view s);
// The pieces between the separators ("" gives one empty piece; no trimming).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::vector<std::string> Split(std::string_view s, char sep);
// ASCII letters in lower case; other bytes unchanged.
std::string Lower(std::string_view s);
// A row's value under key, "" when the row has none (never inserts the key).
std::string Field(const Row& row, std::string_view key);
// Leading and trailing white space (or the characters of mask) removed.
std::string Trim(std::string_view s);
std::string Trim(std::string_view s, std::string_view mask);
// True when an e-mail address occurs anywhere in the text.
bool IsEmail(std::string_view s);
// Exactly one address of IsEmail's form and nothing around it (no second
// address, no space or control character): what a mail may be sent to.
bool IsMailAddress(std::string_view s);
// GBK bytes to UTF-8 (undecodable bytes are dropped).
std::string GbkToUtf8(std::string_view s);
// Uniform integer in [min, max] from one process-wide generator; Error on bad bounds.
int64_t Rand(int64_t min, int64_t max, Error* err = nullptr);
// Parse number in base frombase (signed 64-bit) and write it in base tobase.
std::string BaseConvert(std::string_view number, int frombase, int tobase, Error* err = nullptr);
// The entries of row under the given keys, those it has; nothing else.
Row Pick(const Row& row, std::span<const std::string_view> keys);

}  // namespace utils
