#pragma once
// Finds the robot entry whose title best matches a visitor's question.
//
// Titles and questions are cut into tokens: each run of CJK characters into its
// overlapping character pairs (a run of one character is itself a token), each
// run of Latin letters and digits into one lower-cased word (full-width forms
// folded to ASCII); everything else separates tokens. Every title alternative is
// scored against the question with BM25 and the best one above the threshold
// wins; its entry answers.
//
// The threshold compares the score with the most the pair could reach: the
// score the question's tokens would get if the title held them all, or the score
// of the title against itself when the title is the shorter side. So a title
// found inside a long question matches as surely as one typed alone, a short
// question inside a longer title matches too, and a question sharing only a
// common word or two with a title does not.
//
// Immutable after Build: readers share one index without a lock; a tenant's new
// entries mean a new index swapped in by the owner.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace models::chatRobot {

// The tokens of a text, in order, duplicates kept.
std::vector<std::string> TitleTokens(std::string_view text);

class TitleIndex {
 public:
  struct Entry {
    int64_t id = 0;
    // Alternatives; a title text may itself hold several separated by "|".
    std::vector<std::string> titles;
    std::string content;
  };
  struct Match {
    int64_t id = 0;
    std::string content;
    double score = 0;  // BM25
    double ratio = 0;  // score / the most the pair could reach (>= threshold)
  };
  struct Options {
    // Term-frequency saturation and length normalisation, the usual BM25 values;
    // titles are short, so both matter little beyond ranking near ties.
    double k1 = 1.2;
    double b = 0.75;
    // Share of the reachable score below which nothing matches.
    double threshold = 0.5;
  };

  TitleIndex() = default;
  explicit TitleIndex(Options options) : options_(options) {}

  void Build(std::vector<Entry> entries);
  std::optional<Match> Best(std::string_view question) const;

  size_t titles() const { return docs_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Posting {
    uint32_t doc;
    uint32_t tf;
  };
  struct Doc {
    uint32_t entry;
    uint32_t length;  // tokens
    double self = 0;  // BM25 of the title against itself
    double norm = 0;  // k1 * (1 - b + b * length / average length)
  };
  struct Term {
    uint32_t first = 0;  // into postings_
    uint32_t count = 0;
    double idf = 0;
  };

  double Weight(uint32_t tf, const Doc& doc) const;

  Options options_;
  std::vector<Entry> entries_;
  std::vector<Doc> docs_;
  std::unordered_map<std::string, Term, Hash, std::equal_to<>> terms_;
  std::vector<Posting> postings_;  // grouped by term, each group ordered by doc
  double unknown_idf_ = 0;         // idf of a token no title holds
};

}  // namespace models::chatRobot
