#pragma once
// The guard for statements written as text (`DB::Exec`, `DB::Query`), which
// the builder cannot describe: anything but a plain read counts as a write to
// every column of every table, so the row caches start over rather than keep
// a row such a statement may have changed.
//
// No model sends raw text today. What remains: the column lookup ("SHOW
// COLUMNS", a read), transaction control (START TRANSACTION, COMMIT, ROLLBACK,
// sent by the connection itself) and the schema set-up of the live-database
// tests (CREATE, DROP, ALTER). Every other statement comes from the builder.
#include <optional>
#include <string_view>

#include "models/db/row_cache.h"

namespace models {

// Nothing for a read (SELECT, SHOW, DESCRIBE, EXPLAIN) or session and
// transaction control; Write::Anything() for every other statement.
std::optional<Write> RawWrite(std::string_view sql);

}  // namespace models
