// Resident identity numbers against the committed division-code table. Every
// number here is synthetic: the check character is computed below, by the
// standard's own definition rather than the server's weight table.
#include "models/admin/idcard.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using models::admin::idcard::CheckIdNumber;
using models::admin::idcard::DivisionCodes;
using Fault = models::admin::idcard::IdNumberFault;
using namespace std::chrono_literals;

// The fixed date is passed to CheckIdNumber as today, so the "born today", "born tomorrow" and
// "born next year" cases give the same result on any run.
constexpr std::chrono::year_month_day kToday{2024y / 6 / 15};

// ISO 7064 MOD 11-2: weight of position i is 2^(17-i) mod 11, and the check
// value is the one that makes the weighted sum of all 18 positions 1 mod 11.
char Check(const std::string& first17) {
  int sum = 0, weight = 1;
  // Walks backwards from the last of the 17 positions. The check position itself has weight 2^0 =
  // 1, so it is left out of the sum.
  for (int i = 16; i >= 0; --i) {
    // The weight is doubled before it is used, so position 16 gets 2, position 15 gets 4, and so
    // on up to position 0, which gets 2^17 mod 11.
    weight = weight * 2 % 11;
    sum += (first17[i] - '0') * weight;
  }
  // The result is 1 − sum mod 11, kept non-negative. For example, sum % 11 = 1 gives (12 − 1) % 11
  // = 0, and sum % 11 = 2 gives 10, which is written as 'X'.
  const int value = (12 - sum % 11) % 11;
  return value == 10 ? 'X' : static_cast<char>('0' + value);
}

// Lengths are not checked. A 6-character division, an 8-character birth date and a 3-character
// sequence make the 17 characters that Check expects.
std::string Id18(const std::string& division, const std::string& birth, const std::string& seq) {
  const std::string first17 = division + birth + seq;
  return first17 + Check(first17);
}

// A number whose check character is `wanted`, found by trying sequence codes.
std::string Id18Checked(const std::string& division, const std::string& birth, char wanted) {
  // Position 16 has weight 2 and position 15 has weight 4. Codes 000 to 019 therefore hit all 11
  // sum residues, so the wanted character is found early for any digit or 'X'. An empty string
  // comes back only for other characters.
  for (int seq = 0; seq < 1000; ++seq) {
    char buf[4];
    // "%03d" pads to three digits, so 7 becomes "007". The 4-byte buffer holds those digits and
    // the terminator, and seq < 1000 keeps the number within three digits.
    std::snprintf(buf, sizeof buf, "%03d", seq);
    std::string id = Id18(division, birth, buf);
    if (id.back() == wanted) return id;
  }
  return "";
}

// The id must not be empty. Only the final character is replaced.
std::string WithLast(std::string id, char last) {
  id.back() = last;
  return id;
}

std::string OtherCheck(const std::string& id) {
  // Gives '8' when the check is '7', and '7' otherwise, so the result always differs from the
  // original check character.
  return WithLast(id, id.back() == '7' ? '8' : '7');
}

std::string Lower(std::string id) {
  // Only a final 'X' is changed. A digit check character is returned as it is.
  if (id.back() == 'X') id.back() = 'x';
  return id;
}

const DivisionCodes& Table() {
  // The function-local static loads the file once, on first use, and every test shares it. The
  // streamed *error is evaluated only when the expectation fails, so the dereference happens only
  // when error is set.
  static const DivisionCodes codes = [] {
    DivisionCodes c;
    auto error =
        models::admin::idcard::LoadDivisionCodes(VELINOR_SOURCE_DIR "/data/division_codes.txt", c);
    EXPECT_FALSE(error) << *error;
    return c;
  }();
  return codes;
}

struct Case {
  const char* what;
  std::string number;
  Fault expected;
};

std::vector<Case> Cases() {
  // 110105: a district code in force today; 110103 and 110104 were merged into
  // their neighbours in 2010 and are no longer issued.
  return {
      {"18, digit check", Id18Checked("110105", "19900307", '5'), Fault::kNone},
      {"18, X check", Id18Checked("110105", "19900307", 'X'), Fault::kNone},
      {"18, lower-case x check", Lower(Id18Checked("110105", "19900307", 'X')), Fault::kNone},
      {"15 digits, 1900s", "110105900307123", Fault::kNone},
      {"withdrawn division code", Id18("110103", "19751120", "031"), Fault::kNone},
      {"withdrawn division code, 15 digits", "110104751120031", Fault::kNone},
      {"29 Feb of a leap year", Id18("110105", "19960229", "001"), Fault::kNone},
      {"29 Feb 2000 (divisible by 400)", Id18("110105", "20000229", "001"), Fault::kNone},
      {"29 Feb of a common year", Id18("110105", "19970229", "001"), Fault::kBirthDate},
      {"29 Feb 1900 (15 digits; 1900 is no leap year)", "110105000229001", Fault::kBirthDate},
      {"30 Feb", Id18("110105", "19960230", "001"), Fault::kBirthDate},
      {"31 Apr", Id18("110105", "19960431", "001"), Fault::kBirthDate},
      {"month 13", Id18("110105", "19961301", "001"), Fault::kBirthDate},
      {"month 00", Id18("110105", "19960001", "001"), Fault::kBirthDate},
      {"day 00", Id18("110105", "19960100", "001"), Fault::kBirthDate},
      {"day 32, 15 digits", "110105960132001", Fault::kBirthDate},
      {"born today", Id18("110105", "20240615", "001"), Fault::kNone},
      {"born tomorrow", Id18("110105", "20240616", "001"), Fault::kBirthDate},
      {"born next year", Id18("110105", "20250101", "001"), Fault::kBirthDate},
      {"year 1800", Id18("110105", "18000101", "001"), Fault::kNone},
      {"year 1799", Id18("110105", "17991231", "001"), Fault::kBirthDate},
      {"wrong check digit", OtherCheck(Id18Checked("110105", "19900307", '5')), Fault::kCheck},
      {"digit where X belongs", WithLast(Id18Checked("110105", "19900307", 'X'), '0'),
       Fault::kCheck},
      {"X where a digit belongs", WithLast(Id18Checked("110105", "19900307", '5'), 'X'),
       Fault::kCheck},
      {"unknown division code", Id18("119900", "19900307", "123"), Fault::kDivision},
      {"unknown division code, 15 digits", "119900900307123", Fault::kDivision},
      {"empty", "", Fault::kFormat},
      {"17 characters", Id18("110105", "19900307", "123").substr(0, 17), Fault::kFormat},
      {"16 digits", "1101059003071234", Fault::kFormat},
      {"19 characters", Id18("110105", "19900307", "123") + "0", Fault::kFormat},
      {"14 digits", "11010590030712", Fault::kFormat},
      {"letter inside", "11010519900A07123" + std::string("5"), Fault::kFormat},
      {"X not last", "1101051990030712X5", Fault::kFormat},
      {"other letter as check", WithLast(Id18("110105", "19900307", "123"), 'Y'), Fault::kFormat},
      {"15 characters ending in X", "11010590030712X", Fault::kFormat},
      {"space around", " " + Id18("110105", "19900307", "123").substr(1), Fault::kFormat},
      {"minus sign", "-11010590030712", Fault::kFormat},
  };
}

TEST(IdNumber, TableOfNumbers) {
  // A table of 3000 codes or fewer stops the test here. A failed or truncated load is then not
  // reported as a long run of kDivision mismatches.
  ASSERT_GT(Table().size(), 3000u);
  for (const Case& c : Cases()) {
    EXPECT_EQ(CheckIdNumber(c.number, Table(), kToday), c.expected)
        << c.what << ": \"" << c.number << "\"";
  }
}

TEST(IdNumber, CheckCharacterAgreesWithTheDefinition) {
  // Every check value 0..10 turns up among these, X included.
  for (int seq = 0; seq < 200; ++seq) {
    // 100 + seq runs from 100 to 299, always three digits, so each string is 14 + 3 = 17
    // characters.
    const std::string first17 = "11010519900307" + std::to_string(100 + seq);
    EXPECT_EQ(models::admin::idcard::CheckCharacter(first17), Check(first17)) << first17;
  }
}

TEST(IdNumber, TodayIsInjected) {
  // The birth date is one day after kToday. It fails against kToday and passes when today is the
  // birth date itself.
  const std::string id = Id18("110105", "20240616", "001");
  EXPECT_EQ(CheckIdNumber(id, Table(), kToday), Fault::kBirthDate);
  EXPECT_EQ(CheckIdNumber(id, Table(), 2024y / 6 / 16), Fault::kNone);
}

TEST(DivisionCodes, ParseAndLoadErrors) {
  DivisionCodes codes;
  // A comment line, a CRLF ending, a blank line and a repeated 110105 still give two codes. This
  // means '#' lines and blank lines are skipped, a trailing '\r' is stripped, and a duplicate is
  // kept once.
  std::istringstream good("# header\n110105\r\n\n110103\n110105\n");
  // A false result means the parse succeeded. A true result is an error.
  ASSERT_FALSE(models::admin::idcard::ParseDivisionCodes(good, codes));
  EXPECT_EQ(codes.size(), 2u);
  EXPECT_TRUE(codes.Contains("110103"));
  EXPECT_FALSE(codes.Contains("110104"));
  // Contains rejects a five-digit string and one with a letter, not only codes that are absent.
  EXPECT_FALSE(codes.Contains("11010"));
  EXPECT_FALSE(codes.Contains("11010a"));

  // A failed parse leaves the table it was given as it was.
  for (const char* bad : {"110105\n11010\n", "110105\n 110103\n", "", "# only a comment\n"}) {
    std::istringstream in(bad);
    EXPECT_TRUE(models::admin::idcard::ParseDivisionCodes(in, codes)) << '"' << bad << '"';
    EXPECT_EQ(codes.size(), 2u);
  }
  // Loading a missing file reports an error whose text contains the path that was given.
  auto error = models::admin::idcard::LoadDivisionCodes("/nonexistent/division_codes.txt", codes);
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("/nonexistent/division_codes.txt"), std::string::npos);
}

TEST(DivisionCodes, SmallTableDecidesTheDivision) {
  // The table is built straight from integer codes. The empty table built below rejects every
  // division.
  const DivisionCodes only({110105});
  EXPECT_EQ(CheckIdNumber(Id18("110105", "19900307", "123"), only, kToday), Fault::kNone);
  EXPECT_EQ(CheckIdNumber(Id18("110103", "19900307", "123"), only, kToday), Fault::kDivision);
  EXPECT_EQ(CheckIdNumber(Id18("110105", "19900307", "123"), DivisionCodes(), kToday),
            Fault::kDivision);
}

}  // namespace
