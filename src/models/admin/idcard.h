#pragma once
// Resident identity numbers of the People's Republic of China (GB 11643):
//   18 characters: division code (6 digits), birth date YYYYMMDD, sequence (3
//     digits), check character of ISO 7064 MOD 11-2 ("0"-"9" or "X"; "x" is taken
//     as "X", since people copy the number in either case);
//   15 digits, the form issued before 1999: division code, birth date YYMMDD of
//     the 1900s, sequence, no check character.
// The division code must be one of the GB/T 2260 codes the table holds; the table
// keeps withdrawn codes, because a number keeps the code of the county that
// issued it after that county is renamed or merged.
#include <chrono>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "utils/value.h"

namespace models::admin::idcard {

// division_codes.txt in the data folder (data_dir).
std::string DivisionCodeFile();

class DivisionCodes {
 public:
  DivisionCodes() = default;
  // Codes in any order; duplicates are harmless.
  explicit DivisionCodes(std::vector<uint32_t> codes);

  // code: six digits.
  bool Contains(std::string_view code) const;
  size_t size() const { return codes_.size(); }

 private:
  std::vector<uint32_t> codes_;  // sorted, for the binary search
};

// One six-digit code per line; blank lines and lines starting with "#" are
// skipped. Any other line, or a file without a single code, is an error: a
// damaged table must not quietly refuse (or admit) every number.
utils::Error ParseDivisionCodes(std::istream& in, DivisionCodes& out);
utils::Error LoadDivisionCodes(const std::string& path, DivisionCodes& out);

enum class IdNumberFault {
  kNone,
  kFormat,     // not 18 characters (17 digits + check) nor 15 digits
  kDivision,   // first six digits not in the table
  kBirthDate,  // not a real date, before 1800, or after today
  kCheck,      // wrong check character
};

// The check character of the first 17 digits (ISO 7064 MOD 11-2; first17: 17 digits):
// '0'-'9' or 'X'.
char CheckCharacter(std::string_view first17);

// The first fault found, in the order the number reads (format, division,
// birth date, check character); kNone for a valid number.
IdNumberFault CheckIdNumber(std::string_view number, const DivisionCodes& codes,
                            std::chrono::year_month_day today);

}  // namespace models::admin::idcard
