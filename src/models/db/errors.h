#pragma once
// Whose fault a failed statement is, from the database's error code or from
// the error text this layer writes.
#include <string_view>

namespace models {

// kConnection: the database could not be reached or stopped answering
// (cannot connect, connection lost or killed, read or write time-out, server
// shutting down, no connection from the pool); callers answer it as a passing
// outage and never show its text, which names hosts and sockets. kStatement:
// the database refused the statement itself.
enum class ErrorKind { kNone, kStatement, kConnection };
ErrorKind KindOfCode(unsigned code);
// The kind of an error text of this layer ("Error <code> (<state>): ..."); kNone
// for any other text.
ErrorKind KindOfError(std::string_view text);

}  // namespace models
