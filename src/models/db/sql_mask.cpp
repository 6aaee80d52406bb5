// Hides secrets in the SQL that dev mode prints. The text is read as tokens
// (quoted strings with their escapes, backquoted names, words, operators), so
// a secret containing quotes, commas or parentheses is hidden whole.
#include <cctype>
#include <set>

#include "models/db/db.h"
#include "utils/common.h"

namespace models {
namespace {

enum class Kind { Space, Word, Name, String, Punct };

struct Token {
  Kind kind;
  std::string_view text;
};

bool WordChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '$' || u >= 0x80;
}

// End of a quoted run starting at i (quote character q); a backslash escapes
// the next byte and a doubled quote stands for itself.
size_t QuotedEnd(std::string_view s, size_t i, char q) {
  size_t j = i + 1;
  while (j < s.size()) {
    if (s[j] == '\\' && q != '`')
      j += 2;
    else if (s[j] == q) {
      if (j + 1 < s.size() && s[j + 1] == q)
        j += 2;
      else
        return j + 1;
    } else
      ++j;
  }
  return s.size();
}

std::vector<Token> Tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    size_t j = i + 1;
    Kind kind = Kind::Punct;
    if (std::isspace(static_cast<unsigned char>(c))) {
      kind = Kind::Space;
      while (j < s.size() && std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    } else if (c == '\'' || c == '"') {
      kind = Kind::String;
      j = QuotedEnd(s, i, c);
    } else if (c == '`') {
      kind = Kind::Name;
      j = QuotedEnd(s, i, c);
    } else if (WordChar(c)) {
      kind = Kind::Word;
      while (j < s.size() && WordChar(s[j])) ++j;
    } else if (s.substr(i, 3) == "<=>") {
      j = i + 3;
    } else {
      auto two = s.substr(i, 2);
      if (two == "!=" || two == "<>" || two == "<=" || two == ">=") j = i + 2;
    }
    out.push_back({kind, s.substr(i, j - i)});
    i = j;
  }
  return out;
}

class Masker {
 public:
  explicit Masker(std::string_view sql) : all_(Tokenize(sql)) {
    for (size_t i = 0; i < all_.size(); ++i)
      if (all_[i].kind != Kind::Space) tok_.push_back(i);
    hide_.assign(all_.size(), false);
  }

  std::string Run() {
    MaskInsertValues();
    for (size_t k = 0; k < tok_.size(); ++k)
      if (IsSecretColumn(k)) MaskComparison(k + 1);
    std::string out;
    for (size_t i = 0; i < all_.size(); ++i) out += hide_[i] ? "'***'" : std::string(all_[i].text);
    return out;
  }

 private:
  const Token& At(size_t k) const { return all_[tok_[k]]; }
  bool Is(size_t k, std::string_view text) const {
    return k < tok_.size() && utils::Lower(At(k).text) == text;
  }
  std::string NameOf(size_t k) const {
    const Token& t = At(k);
    if (t.kind == Kind::Word) return utils::Lower(t.text);
    if (t.kind == Kind::Name && t.text.size() >= 2)
      return utils::Lower(t.text.substr(1, t.text.size() - 2));
    return "";
  }
  bool IsSecretColumn(size_t k) const {
    std::string name = NameOf(k);
    // `token`.`x` names a table, not the column. `keys` holds the chatbot
    // accounts' API keys.
    return (name == "password" || name == "token" || name == "keys") && !Is(k + 1, ".");
  }
  bool IsValue(size_t k) const {
    const Token& t = At(k);
    return t.kind == Kind::String ||
           (t.kind == Kind::Word && std::isdigit(static_cast<unsigned char>(t.text[0])));
  }

  // Index after the parenthesised group that opens at k.
  size_t GroupEnd(size_t k) const {
    int depth = 0;
    for (; k < tok_.size(); ++k) {
      if (Is(k, "("))
        ++depth;
      else if (Is(k, ")") && --depth == 0)
        return k + 1;
    }
    return k;
  }

  void HideValues(size_t from, size_t to) {
    for (size_t k = from; k < to && k < tok_.size(); ++k)
      if (IsValue(k)) hide_[tok_[k]] = true;
  }

  // Hides one operand (a literal, a call such as MD5('...') or a list in
  // parentheses) and returns the index after it.
  size_t HideOperand(size_t k) {
    if (k >= tok_.size()) return k;
    if (Is(k, "(")) {
      size_t end = GroupEnd(k);
      HideValues(k, end);
      return end;
    }
    if (At(k).kind == Kind::Word && Is(k + 1, "(")) {
      size_t end = GroupEnd(k + 1);
      HideValues(k + 1, end);
      return end;
    }
    if (IsValue(k)) hide_[tok_[k]] = true;
    return k + 1;
  }

  void MaskComparison(size_t k) {
    static const std::set<std::string, std::less<>> kOperators = {
        "=", "!=", "<>", "<", ">", "<=", ">=", "<=>", "like", "regexp", "rlike", "in"};
    if (Is(k, "not")) ++k;
    if (k >= tok_.size()) return;
    std::string op = utils::Lower(At(k).text);
    if (op == "between") {
      size_t next = HideOperand(k + 1);
      if (Is(next, "and")) HideOperand(next + 1);
    } else if (kOperators.count(op)) {
      HideOperand(k + 1);
    }
  }

  // INSERT/REPLACE ... (columns) VALUES (...), (...): hides the members at the
  // positions of secret columns.
  void MaskInsertValues() {
    if (!(Is(0, "insert") || Is(0, "replace"))) return;
    size_t open = 1;
    while (open < tok_.size() && !Is(open, "(")) ++open;
    if (open >= tok_.size()) return;
    std::set<size_t> secret;
    size_t position = 0;
    size_t k = open + 1;
    for (; k < tok_.size() && !Is(k, ")"); ++k) {
      if (Is(k, ","))
        ++position;
      else if (IsSecretColumn(k))
        secret.insert(position);
    }
    if (secret.empty() || !(Is(k + 1, "values") || Is(k + 1, "value"))) return;
    k += 2;
    while (Is(k, "(")) {
      size_t end = GroupEnd(k);
      position = 0;
      int depth = 0;
      for (size_t m = k + 1; m + 1 < end; ++m) {
        if (Is(m, "("))
          ++depth;
        else if (Is(m, ")"))
          --depth;
        else if (depth == 0 && Is(m, ","))
          ++position;
        else if (secret.count(position) && IsValue(m))
          hide_[tok_[m]] = true;
      }
      k = end;
      if (!Is(k, ",")) break;
      ++k;
    }
  }

  std::vector<Token> all_;
  std::vector<size_t> tok_;  // indices of the tokens that are not white space
  std::vector<bool> hide_;
};

}  // namespace

std::string MaskSecrets(std::string_view sql) {
  return Masker(sql).Run();
}

}  // namespace models
