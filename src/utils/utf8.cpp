/*
 * Decodes one UTF-8 sequence at a time with strict byte ranges, encodes a code point back into
 * bytes, and uses both to repair text. Valid walks the input with Decode. It copies each
 * well-formed sequence unchanged and appends the encoded U+FFFD for each bad byte.
 */
#include "utils/utf8.h"

namespace utils::utf8 {

Rune Decode(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c0 = b(i);
  if (c0 < 0x80) return {c0, 1, false};
  const Rune bad{kReplacement, 1, true};
  size_t n;
  char32_t cp;
  // The accepted range of the second byte narrows for E0, ED, F0 and F4 so that
  // overlong forms, surrogates and values past U+10FFFF are refused.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
    cp = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    cp = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    cp = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  // A sequence cut off by the end of the text is bad, and only its first byte is consumed.
  if (i + n > s.size()) return bad;
  for (size_t k = 1; k < n; ++k) {
    const unsigned char c = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // For example, E0 80 80 fails here because 80 is below A0 (an overlong form). The rune is bad
    // with size 1, so the following bytes are examined afresh.
    if (c < l || c > h) return bad;
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, n, false};
}

void Append(std::string& out, char32_t cp) {
  // The thresholds pick the byte count: one below 0x80, two below 0x800, three below 0x10000, else
  // four. For example, U+FFFD gives EF BF BD.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string Valid(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Rune r = Decode(s, i);
    if (r.bad)
      Append(out, kReplacement);
    else
      out.append(s.substr(i, r.size));
    // Advancing by the rune's size, which is 1 for a bad byte, gives each bad byte its own
    // replacement.
    i += r.size;
  }
  return out;
}

}  // namespace utils::utf8
