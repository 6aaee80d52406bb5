#pragma once
// The INI configuration (conf/app.conf). Keys are matched without regard to case;
// an absent key reads as the empty text.
#include <cstdint>
#include <string>

namespace utils::config {

// Looks for conf/app.conf under the working directory, then beside the program.
// Returns the path loaded, or "" when there is none (every key then reads as absent).
// Throws std::runtime_error when a file exists but cannot be parsed.
std::string Load(const std::string& program_path);
// Loads one given file (tests and tools); throws when it cannot be parsed.
void LoadFile(const std::string& path);

std::string String(const std::string& key, const std::string& def = "");
int64_t Int(const std::string& key, int64_t def);

}  // namespace utils::config
