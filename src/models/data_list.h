#pragma once
// A listed page with the related rows of a second table attached to each row,
// the way a join would, but with one extra read for the whole page.
#include <string>
#include <string_view>

#include "utils/value.h"

namespace models {

enum class Attach {
  kAll,       // every match, as a list under `returnkey` (null when none)
  kPrefixed,  // the first match's columns as returnkey + "_" + column, unless already set
  kFirst,     // the first match, as a row under `returnkey`
};

// How the page's rows refer to the other table: the page's `key` column holds
// values of the other table's `id` column.
struct Relation {
  std::string_view key;
  std::string_view table;
  std::string_view id;
  std::string_view returnkey;
  std::string_view field = "*";
  Attach shape = Attach::kAll;
  // Non-empty: only the other table's rows of this tenant are attached, so a
  // row that another tenant pointed at ours never shows in our lists.
  std::string_view business_id = {};
};

// The page's rows as maps, with `related` (rows of the other table) attached
// to each by the relation; `related` empty: the rows as they are.
utils::List AttachRelated(const utils::Rows& page, const utils::Rows& related,
                          const Relation& relation);

// Reads the other table's rows that the page refers to (one statement, none for
// an empty page) and attaches them. A failed read attaches nothing: the rows
// are still worth showing without their related data.
utils::List GetDataList(const utils::Rows& page, const Relation& relation);

}  // namespace models
