#pragma once
// Statements that fail as if the server had refused them or gone away, for
// tests of what a caller makes of a failure; linked into the tests only.
#include <string>

namespace models {

// Statements that begin with `prefix` (as DisplayQuote shows them) are not
// sent and fail with this code and error text; an empty prefix ends it.
void FailStatementsForTest(std::string prefix, unsigned code = 0, std::string error = {});

}  // namespace models
