#include "models/db/write_scan.h"

#include <algorithm>
#include <cctype>

#include "utils/common.h"

namespace models {
namespace {

bool WordChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
}

std::string Upper(std::string_view w) {
  std::string out(w);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Case-blind equality with an upper-case word.
bool Is(std::string_view word, std::string_view upper) {
  if (word.size() != upper.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(word[i])) != upper[i]) return false;
  return true;
}

// A forward-only reader of SQL text that knows quotes and comments.
class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}

  bool AtEnd() {
    SkipSpace();
    return i_ >= s_.size();
  }

  // The next character after blanks and comments, or '\0' at the end.
  char Peek() {
    SkipSpace();
    return i_ < s_.size() ? s_[i_] : '\0';
  }

  bool Eat(char c) {
    if (Peek() != c) return false;
    ++i_;
    return true;
  }

  // An unquoted word, upper-cased; empty when the next token is none.
  std::string Word() {
    SkipSpace();
    size_t start = i_;
    while (i_ < s_.size() && WordChar(s_[i_])) ++i_;
    return Upper(s_.substr(start, i_ - start));
  }

  // The next word without taking it.
  std::string PeekWord() {
    size_t saved = i_;
    std::string w = Word();
    i_ = saved;
    return w;
  }

  // Takes the word when it is one of the given (upper-case) words.
  bool EatWord(std::initializer_list<std::string_view> words) {
    size_t saved = i_;
    std::string w = Word();
    for (auto candidate : words)
      if (!w.empty() && w == candidate) return true;
    i_ = saved;
    return false;
  }

  // A name, bare or `quoted`, of one or more dotted parts; the last part.
  std::optional<std::string> Name() {
    std::optional<std::string> part;
    do {
      part = NamePart();
      if (!part) return std::nullopt;
    } while (Eat('.'));
    return part;
  }

  // Skips one value expression of a SET list; stops before a ',' or a
  // clause keyword at the top level. False when the text ends in a quote.
  bool SkipExpression() {
    int depth = 0;
    while (true) {
      SkipSpace();
      if (i_ >= s_.size()) return depth == 0;
      char c = s_[i_];
      if (c == '\'' || c == '"' || c == '`') {
        if (!SkipQuoted(c)) return false;
      } else if (c == '(') {
        ++depth;
        ++i_;
      } else if (c == ')') {
        if (--depth < 0) return false;
        ++i_;
      } else if (c == ',' && depth == 0) {
        return true;
      } else if (WordChar(c)) {
        size_t start = i_;
        std::string_view w = RawWord();
        if (depth == 0 &&
            (Is(w, "WHERE") || Is(w, "ORDER") || Is(w, "LIMIT") || Is(w, "RETURNING"))) {
          i_ = start;
          return true;
        }
      } else {
        ++i_;
      }
    }
  }

  // Is `phrase` (upper-case words) anywhere at the top level of the rest?
  bool ContainsPhrase(std::initializer_list<std::string_view> phrase) {
    const std::string_view* words = phrase.begin();
    size_t matched = 0;
    while (true) {
      SkipSpace();
      if (i_ >= s_.size()) return false;
      char c = s_[i_];
      if (c == '\'' || c == '"' || c == '`') {
        if (!SkipQuoted(c)) return false;
        matched = 0;
      } else if (WordChar(c)) {
        std::string_view w = RawWord();
        matched = Is(w, words[matched]) ? matched + 1 : Is(w, words[0]) ? 1 : 0;
        if (matched == phrase.size()) return true;
      } else {
        ++i_;
        matched = 0;
      }
    }
  }

 private:
  void SkipSpace() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++i_;
      } else if (c == '#' || (c == '-' && s_.substr(i_, 3).size() == 3 && s_[i_ + 1] == '-' &&
                              std::isspace(static_cast<unsigned char>(s_[i_ + 2])))) {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (c == '/' && i_ + 1 < s_.size() && s_[i_ + 1] == '*') {
        size_t end = s_.find("*/", i_ + 2);
        i_ = end == std::string_view::npos ? s_.size() : end + 2;
      } else {
        return;
      }
    }
  }

  std::string_view RawWord() {
    size_t start = i_;
    while (i_ < s_.size() && WordChar(s_[i_])) ++i_;
    return s_.substr(start, i_ - start);
  }

  // Past a quoted text or name starting at i_; doubled quotes and (outside
  // backquotes) backslashes escape. False when it is not closed.
  bool SkipQuoted(char q) {
    const char stops[] = {q, q == '`' ? q : '\\', '\0'};
    for (++i_;;) {
      i_ = s_.find_first_of(std::string_view(stops, 2), i_);
      if (i_ == std::string_view::npos) {
        i_ = s_.size();
        return false;
      }
      if (s_[i_] == '\\' && q != '`') {
        i_ += 2;
      } else if (i_ + 1 < s_.size() && s_[i_ + 1] == q) {
        i_ += 2;  // a doubled quote
      } else {
        ++i_;
        return true;
      }
    }
  }

  std::optional<std::string> NamePart() {
    SkipSpace();
    if (i_ >= s_.size()) return std::nullopt;
    if (s_[i_] == '`') {
      std::string out;
      for (++i_; i_ < s_.size(); ++i_) {
        if (s_[i_] == '`') {
          if (i_ + 1 < s_.size() && s_[i_ + 1] == '`') {
            out += '`';
            ++i_;
            continue;
          }
          ++i_;
          return out;
        }
        out += s_[i_];
      }
      return std::nullopt;
    }
    size_t start = i_;
    while (i_ < s_.size() && WordChar(s_[i_])) ++i_;
    if (start == i_) return std::nullopt;
    return std::string(s_.substr(start, i_ - start));
  }

  std::string_view s_;
  size_t i_ = 0;
};

WriteScan Of(std::string table) {
  WriteScan scan;
  scan.table = std::move(table);
  return scan;
}

WriteScan Anything() {
  return Of("*");
}

WriteScan WholeTable(std::optional<std::string> table) {
  return table ? Of(*table) : Anything();
}

// The SET list of a single-table UPDATE; no columns (any) when it cannot be read.
std::vector<std::string> SetColumns(Lexer& lx) {
  std::vector<std::string> columns;
  do {
    auto column = lx.Name();
    if (!column || !lx.Eat('=') || !lx.SkipExpression()) return {};
    columns.push_back(utils::Lower(*column));
  } while (lx.Eat(','));
  return columns;
}

// `WHERE id = N` and nothing after it but a LIMIT: the row N.
std::optional<int64_t> OneId(Lexer& lx) {
  if (!lx.EatWord({"WHERE"})) return std::nullopt;
  auto column = lx.Name();
  if (!column || utils::Lower(*column) != "id" || !lx.Eat('=')) return std::nullopt;
  bool quoted = lx.Eat('\'');
  std::string digits = lx.Word();
  if (digits.empty() || digits.size() > 18 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  if (quoted && !lx.Eat('\'')) return std::nullopt;
  if (lx.EatWord({"LIMIT"})) lx.Word();
  lx.Eat(';');
  if (!lx.AtEnd()) return std::nullopt;
  return std::stoll(digits);
}

}  // namespace

std::optional<WriteScan> ScanWrite(std::string_view sql) {
  Lexer lx(sql);
  const std::string verb = lx.Word();
  if (verb.empty()) return lx.AtEnd() ? std::nullopt : std::optional(Anything());
  for (std::string_view reader : {"SELECT", "SHOW", "SET", "START", "BEGIN", "COMMIT", "ROLLBACK",
                                  "SAVEPOINT", "RELEASE", "DESCRIBE", "DESC", "EXPLAIN", "USE"})
    if (verb == reader) return std::nullopt;

  if (verb == "INSERT" || verb == "REPLACE") {
    while (lx.EatWord({"LOW_PRIORITY", "DELAYED", "HIGH_PRIORITY", "IGNORE"})) {
    }
    lx.EatWord({"INTO"});
    auto table = lx.Name();
    if (!table) return Anything();
    WriteScan scan = Of(*table);
    scan.adds_only = verb == "INSERT" && !lx.ContainsPhrase({"ON", "DUPLICATE", "KEY", "UPDATE"});
    return scan;
  }
  if (verb == "UPDATE") {
    while (lx.EatWord({"LOW_PRIORITY", "IGNORE"})) {
    }
    auto table = lx.Name();
    // Joins and aliases may write to any of their tables through any name.
    if (!table || !lx.EatWord({"SET"})) return Anything();
    WriteScan scan = Of(*table);
    scan.columns = SetColumns(lx);
    if (!scan.columns.empty()) scan.id = OneId(lx);
    return scan;
  }
  if (verb == "DELETE") {
    while (lx.EatWord({"LOW_PRIORITY", "QUICK", "IGNORE"})) {
    }
    if (!lx.EatWord({"FROM"})) return Anything();
    auto table = lx.Name();
    if (!table || lx.Peek() == ',' || lx.PeekWord() == "USING") return Anything();
    WriteScan scan = WholeTable(table);
    scan.id = OneId(lx);
    return scan;
  }
  if (verb == "TRUNCATE") {
    lx.EatWord({"TABLE"});
    return WholeTable(lx.Name());
  }
  if (verb == "ALTER" || verb == "DROP") {
    lx.EatWord({"ONLINE", "IGNORE"});
    if (!lx.EatWord({"TABLE"})) return Anything();
    if (lx.EatWord({"IF"})) lx.EatWord({"EXISTS"});
    auto table = lx.Name();
    if (!table || lx.Peek() == ',') return Anything();
    return WholeTable(table);
  }
  return Anything();
}

}  // namespace models
