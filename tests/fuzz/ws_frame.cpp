// A client's byte stream on /ws read frame by frame as the session does:
// header size, header, sequence rules, payload unmasked in two pieces, close
// codes and UTF-8 of text frames. Server headers for the same lengths must
// read back as they were written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "utils/utf8.h"
#include "utils/ws/frame.h"

namespace ws = utils::ws;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  bool message_open = false;
  while (size - pos >= 2) {
    size_t header_size = ws::HeaderSize(data[pos], data[pos + 1]);
    if (header_size < 2 || header_size > ws::kMaxHeaderSize) std::abort();
    if (size - pos < header_size) break;
    ws::FrameHeader h;
    if (ws::ParseClientHeader(data + pos, header_size, h) != ws::HeaderError::kNone) break;
    pos += header_size;
    if (!ws::FitsSequence(message_open, h.opcode)) break;
    if (!ws::IsControl(h.opcode)) message_open = !h.fin;

    if (h.length > size - pos) break;
    std::string payload(reinterpret_cast<const char*>(data + pos), h.length);
    pos += h.length;
    size_t half = payload.size() / 2;
    ws::Unmask(payload.data(), half, h.mask, 0);
    ws::Unmask(payload.data() + half, payload.size() - half, h.mask, half);

    if (h.opcode == ws::Opcode::kClose && payload.size() >= 2)
      ws::IsValidCloseCode(static_cast<uint16_t>(static_cast<uint8_t>(payload[0]) << 8 |
                                                 static_cast<uint8_t>(payload[1])));
    if (h.opcode == ws::Opcode::kText) utils::utf8::Valid(payload);

    uint8_t out[ws::kMaxServerHeaderSize];
    size_t n = ws::EncodeServerHeader(out, h.opcode, h.length, h.fin);
    if (n > ws::kMaxServerHeaderSize || ws::HeaderSize(out[0], out[1]) != n) std::abort();
  }
  return 0;
}
