#pragma once
// The one catch for work that must not end its thread: request workers, side
// and outbound tasks, the hub's event task and every handler of a connection
// on an I/O thread. What escapes is logged; the caller then ends only what
// the work belonged to (one connection, one task), never the process.
#include <exception>
#include <string_view>
#include <utility>

namespace utils {

// Console and log line "<what>: <error>"; never throws.
void LogEscaped(std::string_view what, std::string_view error) noexcept;

// Runs fn; true when it returned, false when it threw (logged under `what`).
template <class F>
bool Guard(std::string_view what, F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
    return true;
  } catch (const std::exception& e) {
    LogEscaped(what, e.what());
  } catch (...) {
    LogEscaped(what, "unknown failure");
  }
  return false;
}

}  // namespace utils
