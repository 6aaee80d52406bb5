/*
 * Checks the WebSocket frame helpers on literal byte sequences. ParseClientHeader is fed complete
 * client headers whose size HeaderSize predicts from the first two bytes, and it must either fill
 * a FrameHeader or return a specific HeaderError. EncodeServerHeader is checked for the exact
 * bytes it writes. Unmask, FitsSequence and IsValidCloseCode are tested as standalone rules.
 */
#include <gtest/gtest.h>

#include <vector>

#include "web/ws/frame.h"

namespace {

using web::ws::FrameHeader;
using web::ws::HeaderError;
using web::ws::Opcode;

std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  return std::vector<uint8_t>(v.begin(), v.end());
}

TEST(WsFrame, AcceptKeyOfTheProtocolsExample) {
  EXPECT_EQ(web::ws::AcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsFrame, ClientHeaders) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool fin;
    Opcode op;
    uint64_t length;
  };
  const Case cases[] = {
      {"7-bit text", Bytes({0x81, 0x85, 1, 2, 3, 4}), true, Opcode::kText, 5},
      {"first fragment", Bytes({0x01, 0x80, 1, 2, 3, 4}), false, Opcode::kText, 0},
      {"last continuation", Bytes({0x80, 0xFD, 1, 2, 3, 4}), true, Opcode::kContinuation, 125},
      {"16-bit length", Bytes({0x82, 0xFE, 0x01, 0x00, 1, 2, 3, 4}), true, Opcode::kBinary, 256},
      {"64-bit length", Bytes({0x81, 0xFF, 0, 0, 0, 1, 0, 0, 0, 0, 1, 2, 3, 4}), true,
       Opcode::kText, uint64_t{1} << 32},
      {"ping of 125", Bytes({0x89, 0xFD, 1, 2, 3, 4}), true, Opcode::kPing, 125},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // HeaderSize needs only the first two bytes. For the 16-bit case, 0xFE & 0x7F = 126 selects a
    // 2-byte length, and the mask bit adds 4 bytes, so the total is 2 + 2 + 4 = 8, which matches
    // the vector.
    ASSERT_EQ(web::ws::HeaderSize(c.bytes[0], c.bytes[1]), c.bytes.size());
    FrameHeader h;
    ASSERT_EQ(web::ws::ParseClientHeader(c.bytes.data(), c.bytes.size(), h), HeaderError::kNone);
    EXPECT_EQ(h.fin, c.fin);
    EXPECT_EQ(h.opcode, c.op);
    EXPECT_EQ(h.length, c.length);
    // Every good case ends with the key bytes 1, 2, 3, 4, so this shows the mask is taken from the
    // four bytes after the length.
    EXPECT_EQ(std::vector<uint8_t>(h.mask, h.mask + 4), Bytes({1, 2, 3, 4}));
  }
  struct Bad {
    const char* name;
    std::vector<uint8_t> bytes;
    HeaderError error;
  };
  const Bad bad[] = {
      {"unmasked", Bytes({0x81, 0x05}), HeaderError::kUnmasked},
      {"RSV1 (compressed)", Bytes({0xC1, 0x80, 1, 2, 3, 4}), HeaderError::kReservedBits},
      {"RSV3", Bytes({0x91, 0x80, 1, 2, 3, 4}), HeaderError::kReservedBits},
      {"opcode 3", Bytes({0x83, 0x80, 1, 2, 3, 4}), HeaderError::kUnknownOpcode},
      {"opcode 0xB", Bytes({0x8B, 0x80, 1, 2, 3, 4}), HeaderError::kUnknownOpcode},
      {"fragmented ping", Bytes({0x09, 0x80, 1, 2, 3, 4}), HeaderError::kBadControl},
      {"close of 126", Bytes({0x88, 0xFE, 0, 126, 1, 2, 3, 4}), HeaderError::kBadControl},
      {"16-bit form for 125", Bytes({0x81, 0xFE, 0, 125, 1, 2, 3, 4}), HeaderError::kBadLength},
      {"64-bit form for 65535", Bytes({0x81, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4}),
       HeaderError::kBadLength},
      {"64-bit top bit", Bytes({0x81, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}),
       HeaderError::kBadLength},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    // The size check ensures each bad header is complete, so the expected error comes from its
    // contents rather than from running out of bytes.
    ASSERT_EQ(web::ws::HeaderSize(c.bytes[0], c.bytes[1]), c.bytes.size());
    FrameHeader h;
    EXPECT_EQ(web::ws::ParseClientHeader(c.bytes.data(), c.bytes.size(), h), c.error);
  }
  // A header cut short is never read past its end.
  FrameHeader h;
  // The 0xFE length code calls for 8 header bytes, but only 3 are given. Any error is accepted
  // here, as long as parsing does not report success.
  auto cut = Bytes({0x81, 0xFE, 0x01});
  EXPECT_NE(web::ws::ParseClientHeader(cut.data(), cut.size(), h), HeaderError::kNone);
}

TEST(WsFrame, ServerHeadersUseTheShortestUnmaskedForm) {
  struct Case {
    uint64_t length;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {0, Bytes({0x81, 0})},
      {125, Bytes({0x81, 125})},
      {126, Bytes({0x81, 126, 0, 126})},
      {65535, Bytes({0x81, 126, 0xFF, 0xFF})},
      {65536, Bytes({0x81, 127, 0, 0, 0, 0, 0, 1, 0, 0})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // A buffer of kMaxServerHeaderSize must be large enough for the 10-byte form that the 65536
    // case writes.
    uint8_t out[web::ws::kMaxServerHeaderSize];
    size_t n = web::ws::EncodeServerHeader(out, Opcode::kText, c.length);
    EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.bytes);
  }
  uint8_t out[web::ws::kMaxServerHeaderSize];
  // Pong is opcode 0xA, and with the final bit it becomes 0x8A. A length of 3 fits in the second
  // byte, so the header is 2 bytes.
  ASSERT_EQ(web::ws::EncodeServerHeader(out, Opcode::kPong, 3), 2u);
  EXPECT_EQ(out[0], 0x8A);
}

TEST(WsFrame, UnmaskingInPiecesKeepsTheKeyPhase) {
  const uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  // "Hello" masked with that key, as in the protocol's own example.
  std::string masked = "\x7f\x9f\x4d\x51\x58";
  std::string whole = masked;
  web::ws::Unmask(whole.data(), whole.size(), mask, 0);
  EXPECT_EQ(whole, "Hello");
  std::string pieces = masked;
  web::ws::Unmask(pieces.data(), 3, mask, 0);
  // The last argument is the offset into the key. This piece starts at byte 3, so it is unmasked
  // with mask[3] and then mask[0], as the whole-string call would do.
  web::ws::Unmask(pieces.data() + 3, 2, mask, 3);
  EXPECT_EQ(pieces, "Hello");
}

// The first argument tells whether a fragmented message is open. Control frames fit either way, a
// continuation needs an open message, and a new data opcode is refused while one is open.
TEST(WsFrame, FragmentSequence) {
  using web::ws::FitsSequence;
  // text(fin=0), ping, continuation, continuation(fin) is one message.
  EXPECT_TRUE(FitsSequence(false, Opcode::kText));
  EXPECT_TRUE(FitsSequence(true, Opcode::kPing));
  EXPECT_TRUE(FitsSequence(true, Opcode::kContinuation));
  EXPECT_TRUE(FitsSequence(false, Opcode::kClose));
  // A continuation with nothing to continue, a new message inside another.
  EXPECT_FALSE(FitsSequence(false, Opcode::kContinuation));
  EXPECT_FALSE(FitsSequence(true, Opcode::kText));
  EXPECT_FALSE(FitsSequence(true, Opcode::kBinary));
}

TEST(WsFrame, CloseCodes) {
  // The accepted codes span 1000–1011 and 3000–4999. Out-of-range values, and 1004, 1005, 1006 and
  // 1015, are refused.
  for (uint16_t ok : {1000, 1001, 1003, 1007, 1011, 3000, 4999})
    EXPECT_TRUE(web::ws::IsValidCloseCode(ok)) << ok;
  for (uint16_t bad : {0, 999, 1004, 1005, 1006, 1015, 2999, 5000})
    EXPECT_FALSE(web::ws::IsValidCloseCode(bad)) << bad;
}

}  // namespace
