// The reports' pure parts: the city report's grouping list (the only part of its
// SQL taken from a form) and order, and the province shares.
#include "models/chatMessage/statistics_report.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using models::chatMessage::CityGroupColumns;

TEST(CityGroupColumns, KnownListsOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"city", "city"},
      {"province,dates", "province,dates"},
      {" times , city ", "times,city"},
      {"", "city"},
      {"province,id", "city"},
      {"city`;drop table x", "city"},
      {"sum(chat_sums)", "city"},
      {"province,", "city"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CityGroupColumns(in), want) << in;
}

}  // namespace

namespace {

using models::chatMessage::CityOrder;
using models::chatMessage::ProvinceShares;
using utils::Rows;

// Visitors nobody could place are one row named 未知, after every known province,
// and count in everybody's share.
TEST(ProvinceShares, UnknownIsOneRowAndLast) {
  struct Case {
    const char* name;
    Rows counts;
    std::vector<std::array<const char*, 3>> want;  // province, sums, rate
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"known only",
       {{{"province", "浙江"}, {"sums", "1"}},
        {{"province", "江苏"}, {"sums", "1"}},
        {{"province", "广东"}, {"sums", "1"}}},
       {{"浙江", "1", "33.3 %"}, {"江苏", "1", "33.3 %"}, {"广东", "1", "33.3 %"}}},
      {"unknown first in the database's order",
       {{{"province", ""}, {"sums", "2"}},
        {{"province", "浙江"}, {"sums", "1"}},
        {{"province", "江苏"}, {"sums", "1"}}},
       {{"浙江", "1", "25.0 %"}, {"江苏", "1", "25.0 %"}, {"未知", "2", "50.0 %"}}},
      {"empty kept as 0 is unknown too",
       {{{"province", "0"}, {"sums", "1"}},
        {{"province", "广东"}, {"sums", "2"}},
        {{"province", ""}, {"sums", "1"}}},
       {{"广东", "2", "50.0 %"}, {"未知", "2", "50.0 %"}}},
      {"unknown only", {{{"province", ""}, {"sums", "3"}}}, {{"未知", "3", "100.0 %"}}},
  };
  for (const auto& c : cases) {
    const Rows got = ProvinceShares(c.counts);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].at("province"), c.want[i][0]) << c.name << " row " << i;
      EXPECT_EQ(got[i].at("sums"), c.want[i][1]) << c.name << " row " << i;
      EXPECT_EQ(got[i].at("rate"), c.want[i][2]) << c.name << " row " << i;
    }
  }
}

// Grouped by a place, the unknown groups sort after the known ones in every
// order; grouped by time only, there is no place to sort by.
TEST(CityOrder, UnknownPlacesLast) {
  struct Case {
    const char* group;
    int64_t order;
    const char* want;
  };
  const Case cases[] = {
      {"city", 1, "(city = '') asc,chat_sums desc"},
      {"city", 2, "(city = '') asc,visiter_sums desc"},
      {"city", 3, "(city = '') asc,rate desc"},
      {"city", 9, "(city = '') asc,chat_sums desc"},
      {"province,dates", 1, "(province = '') asc,chat_sums desc"},
      {"province,city", 3, "(province = '' or city = '') asc,rate desc"},
      {"dates,times", 2, "visiter_sums desc"},
  };
  for (const auto& c : cases) EXPECT_EQ(CityOrder(c.group, c.order), c.want) << c.group;
}

}  // namespace
