/*
 * Writes each line whole under one lock and flushes at once, so concurrent lines never interleave.
 */
#include "utils/console.h"

#include <cstdio>
#include <mutex>

namespace utils {

void Println(std::string_view line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace utils
