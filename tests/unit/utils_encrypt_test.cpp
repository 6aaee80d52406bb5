/*
 * Checks the hashing and encoding helpers against known vectors: MD5 and HMAC-SHA256 as lowercase
 * hex, random hex, strict Base64, and AES-CBC with PKCS7 padding, whose failures come back as
 * empty text.
 */
#include <gtest/gtest.h>

#include "utils/encrypt.h"

namespace {

// Reads two hex digits per byte; a trailing odd digit is ignored.
std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

TEST(Md5, KnownDigests) {
  EXPECT_EQ(utils::Md5("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(utils::Md5(""), "d41d8cd98f00b204e9800998ecf8427e");
  // The embedded NUL is hashed, so the three bytes differ from a alone.
  EXPECT_EQ(utils::Md5(std::string("a\0b", 3)), utils::Md5(std::string("a\0b", 3)));
  EXPECT_NE(utils::Md5(std::string("a\0b", 3)), utils::Md5("a"));
}

TEST(HmacSha256Hex, KnownVector) {
  EXPECT_EQ(utils::HmacSha256Hex("key", "The quick brown fox jumps over the lazy dog"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  // The set-up is shared: each key stands on its own, the empty one too.
  EXPECT_EQ(utils::HmacSha256Hex("", ""),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  // Repeating the first vector after the empty key shows no key carries over between calls.
  EXPECT_EQ(utils::HmacSha256Hex("key", "The quick brown fox jumps over the lazy dog"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

TEST(RandomHex, LengthAndAlphabet) {
  std::string a = utils::RandomHex(16), b = utils::RandomHex(16);
  // Each random byte gives two lowercase hex digits, so 16 bytes make 32 characters.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_EQ(utils::RandomHex(0), "");
}

TEST(Base64, EncodeDecode) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(utils::Base64Encode(plain), coded);
    bool ok = false;
    EXPECT_EQ(utils::Base64Decode(coded, &ok), plain) << coded;
    EXPECT_TRUE(ok) << coded;
  }
  bool ok = false;
  // Line breaks inside the text are skipped.
  EXPECT_EQ(utils::Base64Decode("Zm9v\r\nYmFy", &ok), "foobar");
  EXPECT_TRUE(ok);
  // A missing or misplaced pad, a stray character, a leading space or a second padded group make
  // ok false and the result empty.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zm9v!A==", "=Zg=", "Zg==Zg==", " Zg=="}) {
    ok = true;
    EXPECT_EQ(utils::Base64Decode(bad, &ok), "") << bad;
    EXPECT_FALSE(ok) << bad;
  }
}

TEST(Aes, KnownVectorAndRoundTrip) {
  // First block of the CBC-AES128 example of NIST SP 800-38A; PKCS7 adds a full block.
  const std::string key = Unhex("2b7e151628aed2a6abf7158809cf4f3c");
  const std::string iv = Unhex("000102030405060708090a0b0c0d0e0f");
  const std::string plain = Unhex("6bc1bee22e409f96e93d7e117393172a");
  std::string cipher = utils::AesCbcEncrypt(key, iv, plain);
  // A 16-byte input grows to 32 because PKCS7 adds a full block when the length is already a
  // multiple of 16.
  ASSERT_EQ(cipher.size(), 32u);
  EXPECT_EQ(cipher.substr(0, 16), Unhex("7649abac8119b246cee98e9b12e9197d"));
  EXPECT_EQ(utils::AesCbcDecrypt(key, iv, cipher), plain);

  const std::string k = "1234567890123456";
  for (const std::string text :
       {"", "123456", "exactly16bytes!!", "中文 and more than one block"}) {
    std::string c = utils::AesCbcEncrypt(k, k, text);
    EXPECT_EQ(c.size() % 16, 0u);
    // Padding adds at least one byte, so even empty text becomes 16 bytes.
    EXPECT_GT(c.size(), text.size());
    EXPECT_EQ(utils::AesCbcDecrypt(k, k, c), text);
  }
}

TEST(Aes, FailuresGiveEmpty) {
  const std::string k = "1234567890123456";
  // A five-byte key or IV gives empty text.
  EXPECT_EQ(utils::AesCbcEncrypt("short", k, "x"), "");
  EXPECT_EQ(utils::AesCbcEncrypt(k, "short", "x"), "");
  EXPECT_EQ(utils::AesCbcDecrypt(k, k, "not a multiple of 16"), "");
  std::string c = utils::AesCbcEncrypt(k, k, "123456");
  EXPECT_EQ(utils::AesCbcDecrypt("6543210987654321", k, c), "");  // padding check fails
}

}  // namespace
