#pragma once
// UTF-8 decoding with the rules every text path of the server shares: a byte that
// does not start a well-formed sequence (overlong forms, surrogates and code points
// above U+10FFFF included) is one bad unit of its own.
#include <cstddef>
#include <string>
#include <string_view>

namespace utils::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t cp;  // kReplacement when bad
  size_t size;  // bytes consumed; 1 when bad
  bool bad;
};

// Decodes the sequence starting at s[i] (i < s.size()).
Rune Decode(std::string_view s, size_t i);
void Append(std::string& out, char32_t cp);
// The text with every bad byte replaced by U+FFFD.
std::string Valid(std::string_view s);

}  // namespace utils::utf8
