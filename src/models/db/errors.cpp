/*
 * Classifies a failure as a connection outage or a refused statement. It works from an error code,
 * or from this layer's "Error <code> ..." text, whose code is parsed out and mapped the same way.
 */
#include "models/db/errors.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <charconv>

namespace models {

ErrorKind KindOfCode(unsigned code) {
  if (code == 0) return ErrorKind::kNone;
  // Client-side codes: the connection, never the statement.
  if (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) return ErrorKind::kConnection;
  switch (code) {
    case ER_CON_COUNT_ERROR:
    case ER_TOO_MANY_USER_CONNECTIONS:
    case ER_ACCESS_DENIED_ERROR:
    case ER_DBACCESS_DENIED_ERROR:
    case ER_BAD_DB_ERROR:
    case ER_HOST_IS_BLOCKED:
    case ER_HOST_NOT_PRIVILEGED:
    case ER_SERVER_SHUTDOWN:
    case ER_NEW_ABORTING_CONNECTION:
    case ER_CONNECTION_KILLED:
    // The server gave the statement up at its share of db_timeout_s.
    case ER_STATEMENT_TIMEOUT:
      return ErrorKind::kConnection;
    default:
      return ErrorKind::kStatement;
  }
}

ErrorKind KindOfError(std::string_view text) {
  constexpr std::string_view kPrefix = "Error ";
  if (text.substr(0, kPrefix.size()) != kPrefix) return ErrorKind::kNone;
  text.remove_prefix(kPrefix.size());
  unsigned code = 0;
  // The number must be followed by a space or a colon: "Error 2013 (HY000): ..." gives 2013 and
  // "Error 2008: ..." gives 2008, while "Error 12" with nothing after it gives kNone.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
  if (ec != std::errc() || end == text.data() || end == text.data() + text.size() ||
      (*end != ' ' && *end != ':'))
    return ErrorKind::kNone;
  return KindOfCode(code);
}

}  // namespace models
