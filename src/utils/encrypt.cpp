/*
 * Wraps OpenSSL's libcrypto for digests, HMAC, random tokens, Base64 and AES-128-CBC, writing
 * binary results through one lower-case hexadecimal encoder. Digest, HMAC and random failures
 * throw std::runtime_error, the AES pair returns the empty text, and Base64Decode reports through
 * its ok flag. HMAC copies one context set up per process for each call, so concurrent callers
 * share nothing they modify.
 */
#include "utils/encrypt.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace utils {
namespace {

// Each byte becomes two digits, high nibble first: 0xA7 gives "a7", so the output is exactly 2n
// characters.
std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 0xF]);
  }
  return out;
}

const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string AesCbc(std::string_view key, std::string_view iv, std::string_view in, bool encrypt) {
  // A key or iv of any length other than 16 gives "" before a context is made.
  if (key.size() != 16 || iv.size() != 16) return "";
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, Bytes(key), Bytes(iv),
                                encrypt ? 1 : 0) != 1)
    return "";
  // One spare block is reserved because encrypting 16 bytes pads to 32; the text is then cut to
  // what Update and Final actually wrote.
  std::string out(in.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n1 = 0, n2 = 0;
  if (EVP_CipherUpdate(ctx.get(), o, &n1, Bytes(in), static_cast<int>(in.size())) != 1) return "";
  // When decrypting, Final checks the PKCS7 padding, so wrong keys or damaged cipher text commonly
  // end here with "".
  if (EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1) return "";
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

}  // namespace

std::string Md5(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr) != 1)
    throw std::runtime_error("md5 digest failed");
  return Hex(md, n);
}

namespace {

// HMAC-SHA256 set up once: fetching the algorithms is most of the cost of a
// one-shot call, and every visitor request checks a key.
const EVP_MAC_CTX* HmacSha256Template() {
  // Built once under the language's thread-safe static initialisation; it stays nullptr when HMAC
  // or the SHA256 digest cannot be set up, and every HmacSha256Hex call then throws.
  static EVP_MAC_CTX* ctx = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* c = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    EVP_MAC_free(mac);  // the context keeps its own reference
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                           OSSL_PARAM_construct_end()};
    if (c && !EVP_MAC_CTX_set_params(c, params)) {
      EVP_MAC_CTX_free(c);
      c = nullptr;
    }
    return c;
  }();
  return ctx;
}

}  // namespace

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  size_t n = 0;
  const EVP_MAC_CTX* tmpl = HmacSha256Template();
  // Each call keys its own copy with EVP_MAC_init, since the template is shared by all threads.
  std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(
      tmpl ? EVP_MAC_CTX_dup(tmpl) : nullptr, EVP_MAC_CTX_free);
  if (!ctx || !EVP_MAC_init(ctx.get(), Bytes(key), key.size(), nullptr) ||
      !EVP_MAC_update(ctx.get(), Bytes(data), data.size()) ||
      !EVP_MAC_final(ctx.get(), md, &n, sizeof md))
    throw std::runtime_error("hmac-sha256 failed");
  return Hex(md, n);
}

std::string RandomHex(size_t nbytes) {
  std::vector<unsigned char> buf(nbytes);
  // Zero bytes skip the generator and yield the empty text.
  if (nbytes > 0 && RAND_bytes(buf.data(), static_cast<int>(nbytes)) != 1)
    throw std::runtime_error("random generator failed");
  return Hex(buf.data(), nbytes);
}

bool IsRandomHex(std::string_view s, size_t nbytes) {
  if (s.size() != 2 * nbytes) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Base64Encode(std::string_view s) {
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating NUL: 4 input
  // bytes need 8 + 1, and the resize drops the NUL.
  std::string out((s.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), Bytes(s),
                          static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Base64Decode(std::string_view s, bool* ok) {
  if (ok) *ok = false;
  std::string in;
  in.reserve(s.size());
  for (char c : s)
    if (c != '\r' && c != '\n') in.push_back(c);
  // Once line breaks are removed, the text must come in whole 4-character groups.
  if (in.size() % 4 != 0) return "";
  // EVP_DecodeBlock is lenient about padding and blanks, so the shape is checked here.
  size_t pad = 0;
  while (pad < 2 && pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
  // Only the last two characters may be '='; an '=' or any other foreign character earlier fails
  // here.
  for (size_t i = 0; i < in.size() - pad; ++i)
    if (!IsBase64Char(in[i])) return "";
  if (in.empty()) {
    if (ok) *ok = true;
    return "";
  }
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), Bytes(in),
                          static_cast<int>(in.size()));
  if (n < 0) return "";
  // EVP_DecodeBlock counts 3 bytes for every group, padding included, so the padding is taken off:
  // 4 characters ending in "==" give 3 - 2 = 1 byte.
  out.resize(static_cast<size_t>(n) - pad);
  if (ok) *ok = true;
  return out;
}

std::string AesCbcEncrypt(std::string_view key, std::string_view iv, std::string_view plain) {
  return AesCbc(key, iv, plain, true);
}

std::string AesCbcDecrypt(std::string_view key, std::string_view iv, std::string_view cipher) {
  return AesCbc(key, iv, cipher, false);
}

}  // namespace utils
