/*
 * Makes chosen statements fail on demand. FailStatementsForTest stores a prefix, an error code and
 * error text under one mutex, then installs Inject as the statement hook, or removes it when the
 * prefix is empty. Inject fills the result of any statement whose displayed text begins with that
 * prefix.
 */
#include "support/db_fault.h"

#include <mutex>

#include "models/db/db.h"

namespace models {
namespace {

struct Fault {
  std::mutex mu;
  std::string prefix, error;
  unsigned code = 0;
};

Fault& TheFault() {
  static Fault* fault = new Fault;
  return *fault;
}

bool Inject(const Sql& sql, StatementResult& r) {
  Fault& f = TheFault();
  std::lock_guard lock(f.mu);
  if (f.prefix.empty() || sql.Display().rfind(f.prefix, 0) != 0) return false;
  r.code = f.code;
  r.error = f.error;
  return true;
}

}  // namespace

void FailStatementsForTest(std::string prefix, unsigned code, std::string error) {
  Fault& f = TheFault();
  std::lock_guard lock(f.mu);
  SetStatementHook(prefix.empty() ? nullptr : Inject);
  f.prefix = std::move(prefix);
  f.code = code;
  f.error = std::move(error);
}

}  // namespace models
