/*
 * Opening the cache only creates its directory tree. A directory that already exists counts as
 * success. Failure is logged at info level and returns false.
 */
#include "utils/cache.h"

#include <spdlog/spdlog.h>

#include <filesystem>

namespace utils {

bool InitCache(const CacheSettings& settings) {
  std::error_code ec;
  std::filesystem::create_directories(settings.path, ec);
  if (ec) {
    SPDLOG_INFO("cache {} cannot be opened: {}", settings.path, ec.message());
    return false;
  }
  return true;
}

}  // namespace utils
