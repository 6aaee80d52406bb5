#pragma once
// Agent passwords at rest: Argon2id (libsodium) for everything written now; the
// unsalted MD5 hex of older rows still verifies until its owner logs in again.
#include <string>
#include <string_view>

namespace utils {

// A fresh Argon2id hash in libsodium's string form ("$argon2id$..."), at most
// 128 bytes. Throws std::runtime_error when memory for it cannot be had.
std::string HashPassword(std::string_view plain);
// Does the password match the stored hash (Argon2id, or the legacy MD5 hex)?
// Anything else stored never matches.
bool VerifyPassword(std::string_view plain, const std::string& stored);
// Should a stored hash be replaced at the next successful log-in (legacy MD5,
// or Argon2id with weaker parameters than HashPassword uses today)?
bool PasswordNeedsRehash(const std::string& stored);

}  // namespace utils
