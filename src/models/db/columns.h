#pragma once
// The column lists of the tables, as the server last listed them. The builder
// checks every name a statement uses against them and keeps only the columns
// of a written row; a list changes only with a migration, so it is asked for
// once a minute at most, or sooner when a statement names something unknown.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace models {

struct ColumnList {
  std::vector<std::string> names;  // in the table's order
  std::set<std::string, std::less<>> known;
  std::string pk;
};

// The table's list when it is fresh and knows every one of `keys` (null: any
// keys) or has met them since it was listed; null otherwise: the caller lists
// the columns and remembers them.
std::shared_ptr<const ColumnList> CachedColumns(std::string_view table,
                                                const std::vector<std::string>* keys);
// Keeps a list just read from the server. The keys it does not know are kept
// beside it (a bounded number), so they ask again only once it has aged.
void RememberColumns(const std::string& table, std::shared_ptr<const ColumnList> list,
                     const std::vector<std::string>* keys);
// Every list forgotten (a new registration may point at another schema).
void ForgetAllTableColumns();

// Installs a table's column list without asking the server (unit tests of the
// sql-only texts). The entry does not age; a failing statement still refreshes it.
void SetTableColumnsForTest(std::string_view table, std::vector<std::string> columns,
                            std::string pk);

}  // namespace models
