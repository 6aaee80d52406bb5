// The city report's grouping list: the only part of its SQL taken from a form.
#include "models/chatMessage/statistics_report.h"

#include <gtest/gtest.h>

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
