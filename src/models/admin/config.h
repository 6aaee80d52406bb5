#pragma once
// The platform settings the pages read (config rows).
#include "utils/value.h"

namespace models::admin {

// The settings served to the pages: rows with status 1 and group > 0, in the
// database's order; none when the table cannot be read.
utils::Rows ServedConfig();

}  // namespace models::admin
