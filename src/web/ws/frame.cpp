/*
 * Encodes and decodes WebSocket frame headers for the server side and checks a client's frames
 * against the protocol's rules. HeaderSize tells a reader how many bytes to gather before
 * ParseClientHeader may decode them. Unmask then undoes the client's mask on the payload piece by
 * piece, and FitsSequence and IsValidCloseCode check where a frame comes and what a close carries.
 * AcceptKey answers the handshake.
 */
#include "web/ws/frame.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "utils/encrypt.h"

namespace web::ws {

size_t HeaderSize(uint8_t b0, uint8_t b1) {
  (void)b0;
  size_t n = 2;
  uint8_t len7 = b1 & 0x7F;
  if (len7 == 126) n += 2;
  if (len7 == 127) n += 8;
  // Only b1 matters: length code 126 adds 2 bytes, 127 adds 8, the mask bit adds 4, at most 14 in
  // all.
  if (b1 & 0x80) n += 4;
  return n;
}

HeaderError ParseClientHeader(const uint8_t* p, size_t n, FrameHeader& h) {
  // The whole announced header must be present before any byte past the first two is read.
  if (n < 2 || n < HeaderSize(p[0], p[1])) return HeaderError::kBadLength;
  if (p[0] & 0x70) return HeaderError::kReservedBits;
  uint8_t op = p[0] & 0x0F;
  switch (op) {
    case 0x0:
    case 0x1:
    case 0x2:
    case 0x8:
    case 0x9:
    case 0xA:
      break;
    default:
      return HeaderError::kUnknownOpcode;
  }
  h.fin = (p[0] & 0x80) != 0;
  h.opcode = static_cast<Opcode>(op);
  h.masked = (p[1] & 0x80) != 0;
  if (!h.masked) return HeaderError::kUnmasked;
  uint8_t len7 = p[1] & 0x7F;
  size_t at = 2;
  if (len7 == 126) {
    h.length = (uint64_t{p[2]} << 8) | p[3];
    at = 4;
    // A 16-bit length below 126 is not in its shortest form.
    if (h.length < 126) return HeaderError::kBadLength;
  } else if (len7 == 127) {
    h.length = 0;
    for (int i = 0; i < 8; ++i) h.length = (h.length << 8) | p[2 + i];
    at = 10;
    // The smallest valid 64-bit length is 0x10000; the top bit must be clear.
    if (h.length >> 63 || h.length <= 0xFFFF) return HeaderError::kBadLength;
  } else {
    h.length = len7;
  }
  if (IsControl(h.opcode) && (!h.fin || h.length > 125)) return HeaderError::kBadControl;
  // The mask key follows the extended length, at offset 2, 4 or 10.
  for (int i = 0; i < 4; ++i) h.mask[i] = p[at + i];
  return HeaderError::kNone;
}

// out must hold kMaxServerHeaderSize bytes. A length of 300 gives 126, 0x01, 0x2C and a size of 4.
size_t EncodeServerHeader(uint8_t* out, Opcode op, uint64_t length, bool fin) {
  out[0] = static_cast<uint8_t>((fin ? 0x80 : 0) | static_cast<uint8_t>(op));
  if (length < 126) {
    out[1] = static_cast<uint8_t>(length);
    return 2;
  }
  if (length <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<uint8_t>(length >> 8);
    out[3] = static_cast<uint8_t>(length);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(length >> (56 - 8 * i));
  return 10;
}

void Unmask(char* data, size_t n, const uint8_t mask[4], uint64_t offset) {
  // Indexing by offset + i lets a piece starting 5 bytes into the payload begin with mask[1].
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>(data[i] ^ mask[(offset + i) & 3]);
}

bool FitsSequence(bool message_open, Opcode op) {
  if (IsControl(op)) return true;
  // A continuation with no message open fails, and so does a new text or binary frame while one is
  // open.
  return message_open == (op == Opcode::kContinuation);
}

bool IsValidCloseCode(uint16_t code) {
  // 1004 to 1006 and 1012 to 2999 are refused.
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
         (code >= 3000 && code <= 4999);
}

std::string AcceptKey(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string in;
  in.reserve(key.size() + kGuid.size());
  // The accept key is the Base64 of the SHA-1 of the client's key followed by this fixed GUID.
  in.append(key).append(kGuid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha1(), nullptr) != 1)
    throw std::runtime_error("SHA-1 failed");
  return utils::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

}  // namespace web::ws
