#pragma once
// What a statement may change, read off its text: the row caches forget what
// a write may have touched, whoever sent it (a model, a raw Exec, a migration).
// Anything the scanner does not understand counts as a write to every column
// of every table, so a miss costs a cache refill and never a stale row.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace models {

struct WriteScan {
  std::string table;                 // "*" when the statement's table is not known
  std::vector<std::string> columns;  // the columns an UPDATE sets; empty: any column
  bool adds_only = false;            // a plain INSERT: it only adds rows
  std::optional<int64_t> id;         // the one row, when the WHERE is `id` = N alone
};

// Nothing for statements that change no rows (SELECT, SHOW, SET, transaction control).
std::optional<WriteScan> ScanWrite(std::string_view sql);

}  // namespace models
