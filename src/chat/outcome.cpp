/*
 * An error text with no database kind is shown as it is; any other is shown as kBusy and kept as
 * the cause for the log.
 */
#include "chat/outcome.h"

#include "models/db/db.h"

namespace chat {

Outcome Outcome::Failed(const std::string& error, int code) {
  if (models::KindOfError(error) == models::ErrorKind::kNone) return Refused(code, error);
  return {code, kBusy, nullptr, error};
}

}  // namespace chat
