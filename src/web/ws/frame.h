#pragma once
// The WebSocket wire format as the server side needs it: frame headers in
// both directions, the rules a client's frame sequence must follow, and the
// handshake's accept key. Pure functions; the session does the I/O.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace web::ws {

enum class Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xA,
};

inline bool IsControl(Opcode op) {
  return (static_cast<uint8_t>(op) & 0x8) != 0;
}

// The longest header on the wire: 2 bytes, a 64-bit length, a mask key.
inline constexpr size_t kMaxHeaderSize = 14;
// A server header carries no mask key.
inline constexpr size_t kMaxServerHeaderSize = 10;

struct FrameHeader {
  bool fin = true;
  Opcode opcode = Opcode::kText;
  bool masked = false;
  uint8_t mask[4] = {0, 0, 0, 0};
  uint64_t length = 0;
};

// The size of the whole header announced by its first two bytes.
size_t HeaderSize(uint8_t b0, uint8_t b1);

enum class HeaderError {
  kNone,
  kReservedBits,  // RSV1-3 set: no extension was agreed
  kUnknownOpcode,
  kUnmasked,    // a client must mask every frame
  kBadControl,  // control frame fragmented or longer than 125 bytes
  kBadLength,   // 64-bit length with the top bit set, or not in its shortest form
};

// Decodes a complete client header (HeaderSize bytes at `p`).
HeaderError ParseClientHeader(const uint8_t* p, size_t n, FrameHeader& h);

// Writes an unmasked server header into `out`; returns its size.
size_t EncodeServerHeader(uint8_t* out, Opcode op, uint64_t length, bool fin = true);

// XORs `n` bytes with the mask key, `offset` bytes into the frame's payload
// (so a payload may be unmasked in pieces as it arrives).
void Unmask(char* data, size_t n, const uint8_t mask[4], uint64_t offset);

// Whether a data or continuation frame fits the sequence: a continuation
// needs an open message and a new message needs none. Control frames may
// come in between and always fit.
bool FitsSequence(bool message_open, Opcode op);

// Status codes a peer may send in a close frame.
bool IsValidCloseCode(uint16_t code);

// Sec-WebSocket-Accept for a Sec-WebSocket-Key.
std::string AcceptKey(std::string_view key);

}  // namespace web::ws
