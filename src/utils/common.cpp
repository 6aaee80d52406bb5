/*
 * Loose conversions of utils::Value to integers, strings, truth and equality, plus text helpers:
 * UTF-8 aware trimming, splitting, HTML escaping and unescaping, e-mail checks, GBK to UTF-8
 * conversion, random integers and base conversion. Text becomes a number only through ParseInt and
 * ParseFloat. Both accept nothing but a whole-text decimal and read anything else as 0. Truncate
 * clamps doubles into the int64 range. Rand shares one generator across all callers under a mutex.
 */
#include "utils/common.h"

#include <iconv.h>
#include <re2/re2.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <random>

#include "utils/utf8.h"

namespace utils {

// As text, only "" and "0" are empty, so "0.0" and " " are not. Numbers are empty at zero, and
// none, false and any empty container are empty too.
bool Empty(const Value& v) {
  return std::visit(
      [](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>)
          return true;
        else if constexpr (std::is_same_v<T, bool>)
          return !x;
        else if constexpr (std::is_same_v<T, int64_t>)
          return x == 0;
        else if constexpr (std::is_same_v<T, double>)
          return x == 0.0;
        else if constexpr (std::is_same_v<T, std::string>)
          return x.empty() || x == "0";
        else
          return x.empty();
      },
      v.v);
}

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Whole-text decimal integer; 0 for anything that is not one, clamped on overflow.
int64_t ParseInt(std::string_view s) {
  // Any non-digit gives 0, not a prefix value: "12a", " 12" and "1.5" all read as 0.
  if (s.empty()) return 0;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  // A lone "+" or "-" is not a number.
  if (i == s.size()) return 0;
  // Accumulate as a negative number so that INT64_MIN is representable.
  int64_t acc = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return 0;
    int d = c - '0';
    // After an overflow the remaining characters are still checked, so a huge number followed by
    // "x" gives 0 rather than a clamped value.
    if (!overflow) {
      // acc is negative, so the bound is checked before multiplying: acc * 10 - d stays at or
      // above kMin exactly when acc is at least (kMin + d) / 10.
      if (acc < (kMin + d) / 10)
        overflow = true;
      else
        acc = acc * 10 - d;
    }
  }
  // For example, twenty nines give kMax, and the same with a leading minus gives kMin.
  if (overflow) return neg ? kMin : kMax;
  // "9223372036854775808" lands exactly on kMin, which has no positive negation, so it clamps to
  // kMax.
  if (!neg) return acc == kMin ? kMax : -acc;
  return acc;
}

// Whole-text decimal floating point; 0 when the text is not a number.
double ParseFloat(std::string_view s) {
  std::string_view body = s;
  // from_chars takes no plus sign; a second sign after it is not a number.
  if (!body.empty() && body[0] == '+') {
    body.remove_prefix(1);
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) return 0;
  }
  if (body.empty()) return 0;
  double d = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  // Trailing text voids the whole value: "1.5x" is 0.
  if (ptr != body.data() + body.size()) return 0;
  // strtod reparses the original text, plus sign included; "1e400", for example, becomes infinity.
  if (ec == std::errc::result_out_of_range) {
    // A number too large or too small still reads as a number: infinity or zero.
    return std::strtod(std::string(s).c_str(), nullptr);
  }
  if (ec != std::errc()) return 0;
  return d;
}

// NaN gives 0. Values at or beyond ±2^63 clamp, because casting them would be undefined. Other
// values drop their fraction toward zero, so -2.7 gives -2.
int64_t Truncate(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9.2233720368547758e18) return kMax;
  if (d <= -9.2233720368547758e18) return kMin;
  return static_cast<int64_t>(d);
}

}  // namespace

// Text goes through ParseInt, so the text "3.9" gives 0 while the double 3.9 gives 3. Lists and
// none give 0.
int64_t GetInt(const Value& v) {
  if (v.IsInt()) return v.AsInt();
  if (v.IsText()) return ParseInt(v.AsText());
  if (v.IsDouble()) return Truncate(v.AsDouble());
  if (v.IsBool()) return v.AsBool() ? 1 : 0;
  return 0;
}

// Doubles come out in shortest scientific form with a capital E: 1.5 gives "1.5E+00". Anything
// that is not text, a number or a bool gives "".
std::string GetString(const Value& v) {
  if (v.IsText()) return v.AsText();
  if (v.IsInt()) return std::to_string(v.AsInt());
  if (v.IsDouble()) {
    double d = v.AsDouble();
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string s(buf, res.ptr);
    for (auto& c : s)
      if (c == 'e') c = 'E';
    return s;
  }
  if (v.IsBool()) return v.AsBool() ? "true" : "false";
  return "";
}

// Converts b toward a's kind, so the result can depend on the order of the arguments. The int 3
// equals the text "03" through ParseInt, but the text "03" does not equal the int 3, because 3
// prints as "3". An int or text compared with a double truncates it, so 3 equals 3.7. Other pairs
// fall back to Value's own ==.
bool Equal(const Value& a, const Value& b) {
  if (a.IsDouble()) {
    double x = a.AsDouble();
    if (b.IsDouble()) return x == b.AsDouble();
    if (b.IsInt()) return x == static_cast<double>(b.AsInt());
    if (b.IsText()) return x == ParseFloat(b.AsText());
  } else if (a.IsInt()) {
    int64_t x = a.AsInt();
    if (b.IsDouble()) return x == Truncate(b.AsDouble());
    if (b.IsInt()) return x == b.AsInt();
    if (b.IsText()) return x == ParseInt(b.AsText());
  } else if (a.IsText()) {
    const std::string& x = a.AsText();
    if (b.IsDouble()) return x == std::to_string(Truncate(b.AsDouble()));
    if (b.IsInt()) return x == std::to_string(b.AsInt());
    if (b.IsText()) return x == b.AsText();
  }
  return a == b;
}

// An element must hold the same alternative as the needle, so the int 1 is not found in a list
// holding the text "1".
bool InArray(const Value& needle, const Value& haystack) {
  if (!haystack.IsList()) return false;
  if (!needle.IsInt() && !needle.IsDouble() && !needle.IsText()) return false;
  for (const auto& e : haystack.AsList())
    if (e.v.index() == needle.v.index() && e == needle) return true;
  return false;
}

namespace {

// Covers ASCII whitespace and the listed Unicode spaces and separators, including the range U+2000
// to U+200A.
bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Trims whole characters (not bytes) for which drop() holds, from both ends.
template <class Pred>
std::string TrimRunes(std::string_view s, Pred drop) {
  // The leading scan stops at the first malformed byte sequence, so invalid UTF-8 is never
  // trimmed.
  size_t b = 0;
  while (b < s.size()) {
    utf8::Rune r = utf8::Decode(s, b);
    if (r.bad || !drop(r.cp)) break;
    b += r.size;
  }
  // Scan forward to find where the trailing run of dropped characters begins.
  size_t e = b, keep_end = b;
  while (e < s.size()) {
    utf8::Rune r = utf8::Decode(s, e);
    e += r.size;
    if (r.bad || !drop(r.cp)) keep_end = e;
  }
  return std::string(s.substr(b, keep_end - b));
}

}  // namespace

// Adjacent separators give empty parts, and an empty input gives one empty part: "a,,b" on ','
// yields "a", "", "b".
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (size_t at = s.find(sep); at != std::string_view::npos; at = s.find(sep, from)) {
    parts.emplace_back(s.substr(from, at - from));
    from = at + sep.size();
  }
  parts.emplace_back(s.substr(from));
  return parts;
}

std::vector<std::string> Split(std::string_view s, char sep) {
  return Split(s, std::string_view(&sep, 1));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // Each byte is cast to unsigned char first, because std::tolower needs a non-negative value.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// An absent key and a key holding "" both return ""; callers cannot tell them apart.
std::string Field(const Row& row, std::string_view key) {
  auto it = row.find(std::string(key));
  return it == row.end() ? std::string() : it->second;
}

// For example, <a href='x'> becomes &lt;a href=&#39;x&#39;&gt;.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// The code point of a numeric reference's digits ("39", "x27"); 0 when they
// name none a text may hold.
char32_t NumericReference(std::string_view digits) {
  // "39" gives 39 and "x27" gives 0x27. More than eight digits, zero, surrogates or values above
  // U+10FFFF give 0.
  int base = 10;
  if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.size() > 8) return 0;
  uint32_t cp = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return cp;
}

}  // namespace

std::string HtmlUnescape(std::string_view s) {
  static const std::pair<std::string_view, std::string_view> kNamed[] = {
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\u00a0"}};
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t semi = s[i] == '&' ? s.find(';', i + 1) : std::string_view::npos;
    // An ampersand is decoded only when a semicolon follows within ten bytes. Otherwise it is
    // copied and the scan resumes on the next byte.
    if (semi == std::string_view::npos || semi - i > 10) {
      out.push_back(s[i++]);
      continue;
    }
    const std::string_view name = s.substr(i + 1, semi - i - 1);
    std::string_view named;
    // Matching is case sensitive, so "&AMP;" is left as it is.
    for (const auto& [n, text] : kNamed)
      if (n == name) named = text;
    char32_t cp = 0;
    if (!named.empty()) {
      out += named;
    } else if (!name.empty() && name[0] == '#' && (cp = NumericReference(name.substr(1))) != 0) {
      utf8::Append(out, cp);
    } else {
      // Unknown names such as "&copy;" are copied unchanged, one byte at a time.
      out.push_back(s[i++]);
      continue;
    }
    i = semi + 1;
  }
  return out;
}

// mask is a set of characters, not a substring: Trim("xxhixy", "xy") gives "hi". Malformed
// sequences in mask are ignored.
std::string Trim(std::string_view s, std::string_view mask) {
  std::u32string set;
  for (size_t i = 0; i < mask.size();) {
    utf8::Rune r = utf8::Decode(mask, i);
    if (!r.bad) set.push_back(r.cp);
    i += r.size;
  }
  return TrimRunes(s, [&](char32_t c) { return set.find(c) != std::u32string::npos; });
}

std::string Trim(std::string_view s) {
  return TrimRunes(s, IsUnicodeSpace);
}

bool IsEmail(std::string_view s) {
  // RE2 keeps \w to ASCII letters, digits and underscore; the match is unanchored.
  static const RE2 re(R"(\w+([-+.]\w+)*@\w+([-.]\w+)*\.\w+([-.]\w+)*)");
  return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re);
}

bool IsMailAddress(std::string_view s) {
  static const RE2 re(R"(\w+([-+.]\w+)*@\w+([-.]\w+)*\.\w+([-.]\w+)*)");
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

std::string GbkToUtf8(std::string_view s) {
  iconv_t cd = iconv_open("UTF-8", "GBK");
  // If the converter cannot be opened, the result is empty.
  if (cd == reinterpret_cast<iconv_t>(-1)) return "";
  std::string out;
  out.reserve(s.size() * 3 / 2 + 4);
  char buf[4096];
  char* in = const_cast<char*>(s.data());
  size_t in_left = s.size();
  while (in_left > 0) {
    char* o = buf;
    size_t o_left = sizeof buf;
    size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, o - buf);
    // E2BIG only means the 4096-byte buffer filled, so the loop just runs again. Any other error
    // skips one input byte.
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      // Undecodable or truncated sequence: drop one byte and go on.
      ++in;
      --in_left;
    }
  }
  iconv_close(cd);
  return out;
}

// The range is inclusive: Rand(1, 6) returns 1 through 6. A max above 2147483647 is rejected even
// when the range is small, and min == max returns min without using the generator.
int64_t Rand(int64_t min, int64_t max, Error* err) {
  if (err) err->reset();
  if (max < min) {
    if (err) *err = "min: min cannot be greater than max";
    return 0;
  }
  if (max > 2147483647) {
    if (err) *err = "max: max can not be greater than 2147483647";
    return 0;
  }
  if (min == max) return min;
  // One generator for the process: seeding per call from the clock gives equal
  // numbers to calls within the same clock tick.
  static std::mutex mu;
  // Seeded once per process from four random_device draws and both halves of the clock count.
  static std::mt19937_64 gen = [] {
    std::random_device rd;
    auto t = std::chrono::high_resolution_clock::now().time_since_epoch().count();
    std::seed_seq seq{rd(),
                      rd(),
                      rd(),
                      rd(),
                      static_cast<unsigned>(t),
                      static_cast<unsigned>(static_cast<uint64_t>(t) >> 32)};
    return std::mt19937_64(seq);
  }();
  std::uniform_int_distribution<int64_t> dist(min, max);
  // The distribution is local to each call, so only the shared generator needs the lock.
  std::lock_guard lock(mu);
  return dist(gen);
}

namespace {

// Letters of either case map to 10 through 35. Any other character maps to 99, which fails every
// base check.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

// frombase 0 reads the base from a prefix: 0x, 0b or 0o, or a bare leading 0 for octal. Output
// uses lowercase digits. ("ff", 16, 2) gives "11111111" and ("0x1A", 0, 10) gives "26".
std::string BaseConvert(std::string_view number, int frombase, int tobase, Error* err) {
  if (err) err->reset();
  const auto fail = [&](const std::string& why) {
    if (err) *err = "strconv.ParseInt: parsing \"" + std::string(number) + "\": " + why;
    return std::string();
  };
  if (frombase != 0 && (frombase < 2 || frombase > 36))
    return fail("invalid base " + std::to_string(frombase));
  if (tobase < 2 || tobase > 36) {
    if (err) *err = "invalid base " + std::to_string(tobase);
    return "";
  }
  std::string_view s = number;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = frombase;
  if (base == 0) {
    base = 10;
    // A lone "0" stays decimal, and "017" reads as octal 15. "0x" alone leaves no digits and fails
    // as invalid syntax.
    if (s.size() > 1 && s[0] == '0') {
      char p = static_cast<char>(s[1] | 0x20);
      if (p == 'x')
        base = 16, s.remove_prefix(2);
      else if (p == 'b')
        base = 2, s.remove_prefix(2);
      else if (p == 'o')
        base = 8, s.remove_prefix(2);
      else
        base = 8, s.remove_prefix(1);
    }
  }
  if (s.empty()) return fail("invalid syntax");
  uint64_t acc = 0;
  bool overflow = false;
  for (char c : s) {
    int d = DigitValue(c);
    if (d >= base) return fail("invalid syntax");
    // Overflow is only flagged, so a later bad digit still reports invalid syntax rather than out
    // of range.
    if (acc > (std::numeric_limits<uint64_t>::max() - d) / base)
      overflow = true;
    else
      acc = acc * base + d;
  }
  // The signed 64-bit range applies: "-9223372036854775808" passes, but "9223372036854775808" is
  // out of range.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (overflow || acc > limit) return fail("value out of range");

  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  // Digits are produced least significant first and reversed at the end. The do-while makes 0
  // print as "0", and "-0" stays "0".
  do {
    out.push_back(kDigits[acc % tobase]);
    acc /= tobase;
  } while (acc > 0);
  if (neg && out != "0") out.push_back('-');
  return std::string(out.rbegin(), out.rend());
}

// Only keys present in the row are copied, so missing keys are absent from the result rather than
// set to "".
Row Pick(const Row& row, std::span<const std::string_view> keys) {
  Row out;
  for (std::string_view key : keys)
    if (auto it = row.find(std::string(key)); it != row.end()) out.insert(*it);
  return out;
}

}  // namespace utils
