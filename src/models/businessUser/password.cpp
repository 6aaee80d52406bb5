#include "models/businessUser/password.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "utils/encrypt.h"
#include "utils/fifo_gate.h"
#include "utils/settings.h"

namespace models::businessUser {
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

// One gate for every hash and check of the process, sized once: a hash is
// pure CPU and memory, so more of them at once than cores only adds memory.
utils::FifoGate& HashGate() {
  static utils::FifoGate gate([] {
    const int64_t asked = utils::GetSettings().password_hash_concurrency;
    if (asked > 0) return static_cast<size_t>(asked);
    return static_cast<size_t>(std::max(1u, std::thread::hardware_concurrency()));
  }());
  return gate;
}

std::chrono::milliseconds HashWait() {
  return std::chrono::milliseconds(utils::GetSettings().password_hash_wait_ms);
}

}  // namespace

std::optional<std::string> HashPassword(std::string_view plain) {
  InitSodium();
  utils::FifoGate::Pass turn(HashGate(), HashWait());
  if (!turn) return std::nullopt;
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, plain.data(), plain.size(), kOps, kMem,
                            crypto_pwhash_ALG_ARGON2ID13) != 0)
    throw std::runtime_error("password hashing ran out of memory");
  return std::string(out);
}

PasswordCheck VerifyPassword(std::string_view plain, const std::string& stored) {
  InitSodium();
  if (IsArgon2id(stored)) {
    utils::FifoGate::Pass turn(HashGate(), HashWait());
    if (!turn) return PasswordCheck::kBusy;
    return crypto_pwhash_str_verify(stored.c_str(), plain.data(), plain.size()) == 0
               ? PasswordCheck::kMatch
               : PasswordCheck::kMismatch;
  }
  if (utils::IsRandomHex(stored, 16))
    return utils::ConstantTimeEqual(utils::Md5(plain), stored) ? PasswordCheck::kMatch
                                                               : PasswordCheck::kMismatch;
  return PasswordCheck::kMismatch;
}

bool PasswordNeedsRehash(const std::string& stored) {
  InitSodium();
  if (!IsArgon2id(stored)) return true;
  return crypto_pwhash_str_needs_rehash(stored.c_str(), kOps, kMem) != 0;
}

}  // namespace models::businessUser
