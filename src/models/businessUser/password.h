#pragma once
// Agent passwords at rest: Argon2id (libsodium) for everything written now; the
// unsalted MD5 hex of older rows still verifies until its owner logs in again.
//
// Each Argon2id hash or check takes 64 MiB for its run. At most
// password_hash_concurrency of them run at once (0: one per core); the others
// wait their turn in order for up to password_hash_wait_ms, and past that the
// caller is told the server is busy instead of the process growing without
// bound under a burst of log-ins.
#include <optional>
#include <string>
#include <string_view>

namespace models::businessUser {

// What a request is answered when its hash found no turn in time: the server's
// busy answer.
inline constexpr const char* kPasswordBusy = "服务繁忙，请稍后再试";

// A fresh Argon2id hash in libsodium's string form ("$argon2id$..."), at most
// 128 bytes; nothing when no turn came in time (answer kPasswordBusy). Throws
// std::runtime_error when memory for it cannot be had.
std::optional<std::string> HashPassword(std::string_view plain);

enum class PasswordCheck { kMatch, kMismatch, kBusy };
// Does the password match the stored hash (Argon2id, or the legacy MD5 hex)?
// Anything else stored never matches. kBusy: an Argon2id check found no turn in
// time, and nothing is known.
PasswordCheck VerifyPassword(std::string_view plain, const std::string& stored);
// Should a stored hash be replaced at the next successful log-in (legacy MD5,
// or Argon2id with weaker parameters than HashPassword uses today)?
bool PasswordNeedsRehash(const std::string& stored);

}  // namespace models::businessUser
