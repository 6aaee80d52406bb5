#pragma once
// Digests, random tokens, Base64 and AES on OpenSSL's libcrypto.
#include <cstddef>
#include <string>
#include <string_view>

namespace utils {

// MD5 of the bytes as 32 lower-case hexadecimal digits.
std::string Md5(std::string_view s);
// HMAC-SHA256 as 64 lower-case hexadecimal digits.
std::string HmacSha256Hex(std::string_view key, std::string_view data);
// 2*nbytes lower-case hexadecimal digits from the CSPRNG; throws std::runtime_error
// when the generator cannot deliver.
std::string RandomHex(size_t nbytes);
// Is s exactly what RandomHex(nbytes) could have produced (2*nbytes lower-case
// hexadecimal digits)? Secrets are accepted only in the form they are issued in.
bool IsRandomHex(std::string_view s, size_t nbytes);
// Equality whose time does not depend on where the texts differ (it may on
// their lengths, which are not secret).
bool ConstantTimeEqual(std::string_view a, std::string_view b);
// Standard alphabet with padding.
std::string Base64Encode(std::string_view s);
// Standard alphabet with padding; line breaks are skipped. On bad input returns ""
// and sets *ok to false.
std::string Base64Decode(std::string_view s, bool* ok = nullptr);
// AES-128-CBC with PKCS7 padding; key and iv must be 16 bytes. "" on any failure.
std::string AesCbcEncrypt(std::string_view key, std::string_view iv, std::string_view plain);
std::string AesCbcDecrypt(std::string_view key, std::string_view iv, std::string_view cipher);

}  // namespace utils
