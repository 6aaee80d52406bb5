/*
 * Tests ClampPage, which makes a requested page and page size usable by list queries. A page below
 * 1 becomes 1, a size below 1 becomes 10, and a huge page is lowered so that the row offset fits
 * in int64.
 */
#include "models/resource.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using models::resource::ClampPage;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(ClampPage, ReadsPagesAsListsDo) {
  struct Case {
    int64_t page, limit, want_page, want_limit;
  };
  for (const Case& c : {Case{2, 10, 2, 10}, Case{0, 10, 1, 10}, Case{-5, 10, 1, 10},
                        Case{3, 0, 3, 10}, Case{3, -1, 3, 10}, Case{1, 1, 1, 1}}) {
    EXPECT_EQ(ClampPage(c.page, c.limit), std::make_pair(c.want_page, c.want_limit))
        << c.page << "," << c.limit;
  }
}

TEST(ClampPage, OffsetNeverOverflows) {
  for (int64_t limit : {int64_t{1}, int64_t{10}, int64_t{1000003}, kMax}) {
    auto [page, l] = ClampPage(kMax, limit);
    EXPECT_EQ(l, limit);
    EXPECT_GE(page, 1);
    // The check divides because multiplying could itself overflow.
    EXPECT_LE(page - 1, kMax / l);  // (page - 1) * limit fits
  }
}

}  // namespace
