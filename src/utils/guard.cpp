#include "utils/guard.h"

#include <spdlog/spdlog.h>

#include <string>

#include "utils/console.h"

namespace utils {

void LogEscaped(std::string_view what, std::string_view error) noexcept {
  try {
    Println(std::string(what) + ": " + std::string(error));
    SPDLOG_ERROR("{}: {}", what, error);
  } catch (...) {
    // Out of memory while reporting: nothing better can be done.
  }
}

}  // namespace utils
