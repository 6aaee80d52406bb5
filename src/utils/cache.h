#pragma once
// The file cache. Nothing reads or writes it yet; opening it makes its
// directory (./tmp/cache) exist.
#include <string>

namespace utils {

struct CacheSettings {
  std::string path = "./tmp/cache";
  std::string suffix = ".cache";
  int directory_level = 2;
  int embed_expiry = 17200;
};

// Opens (creates) the cache directory; false when it cannot.
bool InitCache(const CacheSettings& settings = CacheSettings());

}  // namespace utils
