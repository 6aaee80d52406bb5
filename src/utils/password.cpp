#include "utils/password.h"

#include <sodium.h>

#include <stdexcept>

#include "utils/encrypt.h"

namespace utils {
namespace {

// libsodium's interactive profile: 64 MiB and a few passes, well under a
// second per log-in on a loaded machine, yet costly for an offline guesser.
constexpr unsigned long long kOps = crypto_pwhash_OPSLIMIT_INTERACTIVE;
constexpr size_t kMem = crypto_pwhash_MEMLIMIT_INTERACTIVE;

void InitSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium could not be initialised");
}

bool IsArgon2id(const std::string& stored) {
  return stored.starts_with(crypto_pwhash_argon2id_STRPREFIX);
}

}  // namespace

std::string HashPassword(std::string_view plain) {
  InitSodium();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, plain.data(), plain.size(), kOps, kMem,
                            crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw std::runtime_error("password hashing ran out of memory");
  return out;
}

bool VerifyPassword(std::string_view plain, const std::string& stored) {
  InitSodium();
  if (IsArgon2id(stored))
    return crypto_pwhash_str_verify(stored.c_str(), plain.data(), plain.size()) == 0;
  if (IsRandomHex(stored, 16)) return ConstantTimeEqual(Md5(plain), stored);
  return false;
}

bool PasswordNeedsRehash(const std::string& stored) {
  InitSodium();
  if (!IsArgon2id(stored)) return true;
  return crypto_pwhash_str_needs_rehash(stored.c_str(), kOps, kMem) != 0;
}

}  // namespace utils
