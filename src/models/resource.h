#pragma once
// The tenant-owned tables of the back office, described as data, and the
// statements every one of them needs: add, edit and delete inside the tenant,
// a filtered page with its count, one row. A model declares its table here
// once; the shared back-office actions run from that declaration.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/db/sql.h"
#include "utils/paging.h"
#include "utils/value.h"

namespace models {
class DB;
}

namespace models::resource {

// How a list filter compares its form value with the column.
enum class Match {
  kLike,    // column LIKE %value%
  kEqual,   // column = value
  kIdList,  // column IN (the comma-separated values)
};

struct Filter {
  std::string field;  // the form field
  Match match;
  std::string column = {};  // the column compared; the field's own name when empty
};

// A flag column that marks rows deleted instead of removing them: deleting
// sets it to "1" and lists leave such rows out.
struct SoftDelete {
  std::string column;
};

struct Table {
  std::string name;
  // The columns a caller may write. `id`, `business_id` and `create_time` are
  // never among them: the server sets those.
  std::vector<std::string> writable;
  // Columns only Add writes, as its hook set them in the form (who made the
  // row): no later Edit changes them.
  std::vector<std::string> set_on_add = {};
  // Form fields that narrow a list, in the order their conditions are built.
  std::vector<Filter> filters = {};
  Ordering order = {};  // the ORDER BY of a list; none when empty
  // The columns whose equal values (within the tenant) make an added row a
  // duplicate. Empty: every writable column the form names.
  std::vector<std::string> duplicate_key = {};
  SoftDelete soft_delete = {};  // no column: rows are really deleted
};

// The writable columns of the form, with business_id set to the tenant.
utils::Row Writable(const Table& t, const utils::Row& form, const std::string& business_id);

// Does the tenant already hold a row equal to `row` on the duplicate key?
bool Exists(const Table& t, const utils::Row& row);
// Inserts the writable columns of `form` into the tenant, stamped with the
// creation time; the new id, or the database's error.
[[nodiscard]] std::pair<int64_t, utils::Error> Add(const Table& t, const std::string& business_id,
                                                   const utils::Row& form);
// Writes the writable columns of `form` to the tenant's row `id`. A row of
// another tenant, or none, is left alone and is no error.
[[nodiscard]] utils::Error Edit(const Table& t, const std::string& business_id,
                                const std::string& id, const utils::Row& form);
// Deletes (or flags) the tenant's rows whose id is in the comma-separated list.
[[nodiscard]] utils::Error Del(const Table& t, const std::string& business_id,
                               const std::string& ids);

struct Page {
  utils::Rows list;
  int64_t count = 0;
};
// The number of rows db's conditions match, and one page of them in `order`
// (none when empty). Failed reads list nothing.
Page ReadPage(DB& db, const Ordering& order, utils::PageWindow paging);
// One page of the tenant's rows narrowed by the filters the form fills (a
// filter whose form value is absent or "" is skipped; "0" filters), in the
// table's order; and the number of all rows matching.
Page Lists(const Table& t, const std::string& business_id, const utils::Row& form,
           utils::PageWindow paging);
// How many of the rows Lists counts also have `column` equal to `value` (a
// figure shown beside a list, such as its unread rows).
int64_t CountWhere(const Table& t, const std::string& business_id, const utils::Row& form,
                   const std::string& column, const std::string& value);
// The tenant's row with that id; empty when there is none.
utils::Row Detail(const Table& t, const std::string& business_id, const std::string& id);
// Does the tenant hold a row of `table` whose `column` is one of the
// comma-separated ids? (What a deletion must wait for.)
bool AnyIn(const std::string& table, const std::string& business_id, const std::string& column,
           const std::string& ids);
// The tenant's first row by id; empty when it has none.
utils::Row First(const Table& t, const std::string& business_id);

}  // namespace models::resource
