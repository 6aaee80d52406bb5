#include "models/chatRobot/title_index.h"

#include <algorithm>
#include <cmath>

#include "utils/utf8.h"

namespace models::chatRobot {
namespace {

bool IsCjk(char32_t cp) {
  return (cp >= 0x3040 && cp <= 0x30FF)        // kana
         || (cp >= 0x3400 && cp <= 0x4DBF)     // Han, extension A
         || (cp >= 0x4E00 && cp <= 0x9FFF)     // Han
         || (cp >= 0xAC00 && cp <= 0xD7AF)     // Hangul syllables
         || (cp >= 0xF900 && cp <= 0xFAFF)     // Han compatibility
         || (cp >= 0x20000 && cp <= 0x3134F);  // Han, extensions B-G
}

// The code point as it goes into a word (lower case, full-width folded), or 0
// when it is no part of a word.
char32_t WordChar(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 0x20;
  if ((cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9')) return cp;
  if (cp >= 0xFF10 && cp <= 0xFF19) return cp - 0xFF10 + '0';  // full-width digits
  if (cp >= 0xFF21 && cp <= 0xFF3A) return cp - 0xFF21 + 'a';  // full-width capitals
  if (cp >= 0xFF41 && cp <= 0xFF5A) return cp - 0xFF41 + 'a';
  if (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) return cp + 0x20;  // Latin-1 capitals
  if (cp >= 0xDF && cp <= 0x24F && cp != 0xF7) return cp;        // other Latin letters
  return 0;
}

double Idf(size_t docs, size_t with_term) {
  const double n = static_cast<double>(docs), df = static_cast<double>(with_term);
  return std::log(1.0 + (n - df + 0.5) / (df + 0.5));
}

// The alternatives of one title text, empty ones dropped.
std::vector<std::string_view> Alternatives(std::string_view title) {
  std::vector<std::string_view> parts;
  while (true) {
    const size_t bar = title.find('|');
    std::string_view part = title.substr(0, bar);
    if (!part.empty()) parts.push_back(part);
    if (bar == std::string_view::npos) return parts;
    title.remove_prefix(bar + 1);
  }
}

}  // namespace

std::vector<std::string> TitleTokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::string word;
  // The CJK run being read: where its previous character starts, and its length.
  size_t prev = 0, run = 0;
  const auto end_run = [&](size_t at) {
    if (run == 1) tokens.emplace_back(text.substr(prev, at - prev));
    run = 0;
  };
  const auto end_word = [&] {
    if (!word.empty()) tokens.push_back(std::move(word));
    word.clear();
  };
  for (size_t i = 0; i < text.size();) {
    const utils::utf8::Rune r = utils::utf8::Decode(text, i);
    const char32_t cp = r.bad ? 0 : r.cp;
    if (IsCjk(cp)) {
      end_word();
      if (run > 0) tokens.emplace_back(text.substr(prev, i + r.size - prev));
      prev = i;
      ++run;
    } else {
      end_run(i);
      if (char32_t w = WordChar(cp)) {
        utils::utf8::Append(word, w);
      } else {
        end_word();
      }
    }
    i += r.size;
  }
  end_run(text.size());
  end_word();
  return tokens;
}

double TitleIndex::Weight(uint32_t tf, const Doc& doc) const {
  const double f = tf;
  return f * (options_.k1 + 1.0) / (f + doc.norm);
}

void TitleIndex::Build(std::vector<Entry> entries) {
  entries_ = std::move(entries);
  docs_.clear();
  terms_.clear();
  postings_.clear();

  // Each alternative is a document of its own: its distinct tokens with counts.
  std::vector<std::vector<std::pair<std::string, uint32_t>>> doc_terms;
  size_t total_length = 0;
  for (size_t e = 0; e < entries_.size(); ++e) {
    for (const std::string& title : entries_[e].titles) {
      for (std::string_view alternative : Alternatives(title)) {
        std::vector<std::string> tokens = TitleTokens(alternative);
        if (tokens.empty()) continue;
        std::sort(tokens.begin(), tokens.end());
        std::vector<std::pair<std::string, uint32_t>> counted;
        for (std::string& t : tokens) {
          if (!counted.empty() && counted.back().first == t) {
            ++counted.back().second;
          } else {
            counted.emplace_back(std::move(t), 1);
          }
        }
        docs_.push_back({static_cast<uint32_t>(e), static_cast<uint32_t>(tokens.size())});
        total_length += tokens.size();
        doc_terms.push_back(std::move(counted));
      }
    }
  }
  unknown_idf_ = Idf(docs_.size(), 0);
  if (docs_.empty()) return;

  const double average = static_cast<double>(total_length) / static_cast<double>(docs_.size());
  for (Doc& doc : docs_) {
    doc.norm = options_.k1 * (1.0 - options_.b + options_.b * doc.length / average);
  }

  // Postings laid out term after term in one array, each term's in document order.
  for (const auto& counted : doc_terms) {
    for (const auto& [token, tf] : counted) ++terms_[token].count;
  }
  uint32_t next = 0;
  for (auto& [token, term] : terms_) {
    term.first = next;
    next += term.count;
    term.idf = Idf(docs_.size(), term.count);
    term.count = 0;  // refilled below
  }
  postings_.resize(next);
  for (uint32_t d = 0; d < doc_terms.size(); ++d) {
    for (const auto& [token, tf] : doc_terms[d]) {
      Term& term = terms_.find(token)->second;
      postings_[term.first + term.count++] = {d, tf};
      docs_[d].self += term.idf * Weight(tf, docs_[d]);
    }
  }
}

std::optional<TitleIndex::Match> TitleIndex::Best(std::string_view question) const {
  std::vector<std::string> tokens = TitleTokens(question);
  std::sort(tokens.begin(), tokens.end());
  tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
  if (tokens.empty() || docs_.empty()) return std::nullopt;

  // Every title that shares a token, with that token's part of its score.
  double question_mass = 0;
  std::vector<std::pair<uint32_t, double>> hits;
  for (const std::string& token : tokens) {
    auto it = terms_.find(std::string_view(token));
    if (it == terms_.end()) {
      question_mass += unknown_idf_;
      continue;
    }
    const Term& term = it->second;
    question_mass += term.idf;
    for (uint32_t p = term.first; p < term.first + term.count; ++p) {
      const Posting& posting = postings_[p];
      hits.emplace_back(posting.doc, term.idf * Weight(posting.tf, docs_[posting.doc]));
    }
  }
  std::sort(hits.begin(), hits.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  std::optional<Match> best;
  uint32_t best_doc = 0;
  for (size_t i = 0; i < hits.size();) {
    const uint32_t d = hits[i].first;
    double score = 0;
    for (; i < hits.size() && hits[i].first == d; ++i) score += hits[i].second;
    const Doc& doc = docs_[d];
    const double reach = std::min(question_mass * Weight(1, doc), doc.self);
    const double ratio = score / reach;
    // The epsilon keeps a full match at exactly the threshold from being lost to
    // rounding; the earlier title wins a tie.
    if (ratio + 1e-9 < options_.threshold) continue;
    if (best && score <= best->score) continue;
    best = Match{0, {}, score, ratio};
    best_doc = d;
  }
  if (!best) return std::nullopt;
  const Entry& entry = entries_[docs_[best_doc].entry];
  best->id = entry.id;
  best->content = entry.content;
  return best;
}

}  // namespace models::chatRobot
