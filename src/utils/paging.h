#pragma once
// The page of a paged list, from the numbers a client sent.
#include <cstdint>
#include <limits>

namespace utils {

struct PageWindow {
  int64_t page;   // 1 or more
  int64_t limit;  // 1 or more
  int64_t offset() const { return (page - 1) * limit; }
};

inline constexpr int64_t kDefaultPageLimit = 10;

// A page below 1 reads as 1 and a limit below 1 as the default. A page beyond
// any row is kept as far out as the offset can go without overflowing, so it
// still reads as an empty page rather than wrapping round to real rows.
constexpr PageWindow Paging(int64_t page, int64_t limit) {
  if (limit < 1) limit = kDefaultPageLimit;
  if (page < 1) page = 1;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (page - 1 > kMax / limit) page = kMax / limit + 1;  // limit >= 2 here: no overflow
  return {page, limit};
}

}  // namespace utils
