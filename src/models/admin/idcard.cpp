/*
 * Validates resident identity numbers. A sorted, de-duplicated table of six-digit division codes
 * is parsed from a text file. CheckIdNumber runs the format, division, birth date and
 * check-character tests in that order and stops at the first failure. CheckCharacter computes the
 * weighted MOD 11-2 sum that an 18-character number's last character is compared against.
 */
#include "models/admin/idcard.h"

#include <algorithm>
#include <fstream>

#include "utils/settings.h"

namespace models::admin::idcard {
namespace {

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// s: digits only.
int Number(std::string_view s) {
  int n = 0;
  // Callers pass at most six digits, so int cannot overflow; "110101" gives 110101.
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

bool RealPastDate(int year, int month, int day, std::chrono::year_month_day today) {
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // ok() rejects dates such as month 13 or February 30, and the comparison with today rejects
  // births in the future.
  return date.ok() && date <= today;
}

}  // namespace

DivisionCodes::DivisionCodes(std::vector<uint32_t> codes) : codes_(std::move(codes)) {
  // Sorting and then erasing adjacent duplicates keeps codes_ strictly ascending, which the
  // binary_search in Contains requires.
  std::sort(codes_.begin(), codes_.end());
  codes_.erase(std::unique(codes_.begin(), codes_.end()), codes_.end());
}

bool DivisionCodes::Contains(std::string_view code) const {
  // Rejecting anything but six digits first means Number never meets a letter, whose character
  // arithmetic would give a wrong code.
  if (code.size() != 6 || !AllDigits(code)) return false;
  return std::binary_search(codes_.begin(), codes_.end(), static_cast<uint32_t>(Number(code)));
}

utils::Error ParseDivisionCodes(std::istream& in, DivisionCodes& out) {
  std::vector<uint32_t> codes;
  std::string line;
  for (size_t n = 1; std::getline(in, line); ++n) {
    // Strips a trailing carriage return so that files with CRLF line endings still parse.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line.size() != 6 || !AllDigits(line)) {
      return "division code table, line " + std::to_string(n) + ": not a six-digit code";
    }
    codes.push_back(static_cast<uint32_t>(Number(line)));
  }
  if (in.bad()) return "division code table: read error";
  if (codes.empty()) return "division code table: no codes";
  // out is assigned only on success, so a failed parse leaves the caller's table as it was.
  out = DivisionCodes(std::move(codes));
  return std::nullopt;
}

std::string DivisionCodeFile() {
  return utils::GetSettings().data_dir + "/division_codes.txt";
}

utils::Error LoadDivisionCodes(const std::string& path, DivisionCodes& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "division code table " + path + ": cannot be read";
  return ParseDivisionCodes(in, out);
}

char CheckCharacter(std::string_view first17) {
  // Weight of position i (from the left) is 2^(17-i) mod 11.
  static constexpr int kWeights[17] = {7, 9, 10, 5, 8, 4, 2, 1, 6, 3, 7, 9, 10, 5, 8, 4, 2};
  static constexpr char kChecks[11] = {'1', '0', 'X', '9', '8', '7', '6', '5', '4', '3', '2'};
  int sum = 0;
  // Seventeen '1' digits: the weights sum to 100, 100 % 11 = 1, so the check character is '0'.
  for (size_t i = 0; i < 17 && i < first17.size(); ++i) sum += (first17[i] - '0') * kWeights[i];
  return kChecks[sum % 11];
}

IdNumberFault CheckIdNumber(std::string_view number, const DivisionCodes& codes,
                            std::chrono::year_month_day today) {
  int year, month, day;
  if (number.size() == 18) {
    const char last = number[17];
    const bool last_ok = (last >= '0' && last <= '9') || last == 'X' || last == 'x';
    if (!AllDigits(number.substr(0, 17)) || !last_ok) return IdNumberFault::kFormat;
    year = Number(number.substr(6, 4));
    month = Number(number.substr(10, 2));
    day = Number(number.substr(12, 2));
  } else if (number.size() == 15) {
    if (!AllDigits(number)) return IdNumberFault::kFormat;
    // The two-digit year is read as a year of the 1900s, so "85" becomes 1985; the year < 1800
    // test below therefore only affects 18-character numbers.
    year = 1900 + Number(number.substr(6, 2));
    month = Number(number.substr(8, 2));
    day = Number(number.substr(10, 2));
  } else {
    return IdNumberFault::kFormat;
  }
  if (!codes.Contains(number.substr(0, 6))) return IdNumberFault::kDivision;
  if (year < 1800 || !RealPastDate(year, month, day, today)) return IdNumberFault::kBirthDate;
  if (number.size() == 18) {
    // A lowercase 'x' is raised to 'X' before comparing, since CheckCharacter only returns the
    // uppercase form.
    const char last = number[17] == 'x' ? 'X' : number[17];
    if (CheckCharacter(number.substr(0, 17)) != last) return IdNumberFault::kCheck;
  }
  return IdNumberFault::kNone;
}

}  // namespace models::admin::idcard
