/*
 * Checks the date helpers: Date fills the letters Y, m, d, H, i and s of a format from a "Y-m-d
 * H:i:s" text, DateToTime and TimeToDate convert that text to and from Unix seconds in the local
 * zone, and Time reads the clock. The InZone fixture switches TZ for one test and restores it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>

#include "utils/date.h"

namespace {

// Runs a test in a named time zone and restores the process's zone afterwards.
class InZone : public ::testing::Test {
 protected:
  // The old TZ is saved before setenv so TearDown can put it back, and tzset makes the C library
  // reread the zone.
  void Use(const char* zone) {
    if (!std::filesystem::exists(std::string("/usr/share/zoneinfo/") + zone))
      GTEST_SKIP() << "no zone data for " << zone;
    const char* old = std::getenv("TZ");
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("TZ", zone, 1);
    tzset();
  }
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST(Date, ReplacesFieldsAsWritten) {
  const char* date = "2021-03-04 05:06:07";
  const std::pair<const char*, const char*> cases[] = {
      {"Y年m月d日", "2021年03月04日"},
      {"Y-m-d", "2021-03-04"},
      {"Ymd", "20210304"},
      {"YmdHis", "20210304050607"},
      {"H:i:s", "05:06:07"},
      {"Y/Y m", "2021/2021 03"},
      {"x", "x"},
      {"", ""},
  };
  for (const auto& [format, want] : cases) EXPECT_EQ(utils::Date(format, date), want) << format;
  // Digits as they stand: no zero padding is added or removed.
  EXPECT_EQ(utils::Date("Y-m-d H", "21-3-004 5:6:7"), "21-3-004 5");
}

// Exactly three date fields, a space and three time fields are required; any other shape gives
// empty.
TEST(Date, MalformedTextGivesEmpty) {
  for (const char* bad :
       {"2021-03-04", "2021-03-04 05:06", "2021-03 05:06:07", "", "junk", "2021-03-04-01 05:06:07"})
    EXPECT_EQ(utils::Date("Y-m-d", bad), "") << bad;
}

TEST(Date, CurrentTimeShape) {
  const std::regex shape(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  EXPECT_TRUE(std::regex_match(utils::Now(), shape)) << utils::Now();
  EXPECT_TRUE(std::regex_match(utils::Date(), shape));
  EXPECT_TRUE(std::regex_match(utils::Date("Ymd"), std::regex(R"(\d{8})")));
}

TEST_F(InZone, KnownInstantsInShanghai) {
  Use("Asia/Shanghai");
  EXPECT_EQ(utils::DateToTime("2021-03-04 05:06:07"), 1614805567);
  EXPECT_EQ(utils::TimeToDate(1614805567), "2021-03-04 05:06:07");
  EXPECT_EQ(utils::TimeToDate(1614805567, "Y年m月d日 H时"), "2021年03月04日 05时");
  // Shanghai is eight hours ahead of UTC, so second 0 reads as 08:00.
  EXPECT_EQ(utils::TimeToDate(0), "1970-01-01 08:00:00");
}

TEST_F(InZone, SummerTimeFollowsZoneRules) {
  Use("Europe/Berlin");
  EXPECT_EQ(utils::DateToTime("2021-07-01 12:00:00"), 1625133600);  // 10:00 UTC
  EXPECT_EQ(utils::DateToTime("2021-01-01 12:00:00"), 1609498800);  // 11:00 UTC
}

// Runs in the process's own zone; each instant must survive the text form and back.
TEST(DateToTime, RoundTrip) {
  for (int64_t t : {int64_t{0}, int64_t{86399}, int64_t{1614805567}, int64_t{1709251199},
                    int64_t{4102444800}}) {
    EXPECT_EQ(utils::DateToTime(utils::TimeToDate(t)), t) << t;
  }
  std::string now = utils::Now();
  EXPECT_EQ(utils::TimeToDate(utils::DateToTime(now)), now);
}

// Only a real, zero-padded date and time parses: month 13, February 29 of 2021, hour 24, minute 60
// or trailing text fail, and a dot needs digits after it.
TEST(DateToTime, UnparsableGivesYearOne) {
  for (const char* bad : {"", "junk", "2021-3-4 05:06:07", "2021-03-04", "2021-03-04T05:06:07",
                          "2021-13-01 00:00:00", "2021-02-29 00:00:00", "2021-03-04 24:00:00",
                          "2021-03-04 05:60:00", "2021-03-04 05:06:07x", "2021-03-04 05:06:07."})
    EXPECT_EQ(utils::DateToTime(bad), -62135596800) << bad;
  // A leap day and a fraction of a second are fine.
  EXPECT_NE(utils::DateToTime("2020-02-29 00:00:00"), -62135596800);
  EXPECT_EQ(utils::DateToTime("2021-03-04 05:06:07.250"), utils::DateToTime("2021-03-04 05:06:07"));
}

TEST(Time, SecondsAndMilliseconds) {
  int64_t s = utils::Time();
  int64_t ms = utils::Time(true);
  EXPECT_GT(s, 1600000000);
  // Milliseconds are read after seconds, so their whole seconds equal s or exceed it by one.
  EXPECT_GE(ms / 1000, s);
  EXPECT_LE(ms / 1000 - s, 1);
}

}  // namespace
