#include "models/db/write_scan.h"

#include <cctype>

namespace models {

std::optional<Write> RawWrite(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  size_t end = i;
  while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
  std::string verb;
  for (size_t k = i; k < end; ++k)
    verb += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[k])));
  if (verb.empty()) return end == sql.size() ? std::nullopt : std::optional(Write::Anything());
  // A comment or a parenthesis before the verb would hide it: such a text
  // counts as a write.
  for (std::string_view reader : {"SELECT", "SHOW", "SET", "START", "BEGIN", "COMMIT", "ROLLBACK",
                                  "SAVEPOINT", "RELEASE", "DESCRIBE", "DESC", "EXPLAIN", "USE"})
    if (verb == reader) return std::nullopt;
  return Write::Anything();
}

}  // namespace models
