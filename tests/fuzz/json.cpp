// JSON from outside (stored columns, service answers, frames) read with the
// server's decoder and written back with its writer, which must accept
// whatever the decoder produced.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "utils/func.h"
#include "utils/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  utils::Value whole = utils::JsonDecode(in);
  utils::JsonDecode(in, std::string("type"));
  std::string out = utils::JsonEncode(whole);
  // The writer promises valid UTF-8 whatever it was given.
  if (utils::utf8::Valid(out) != out) std::abort();
  return 0;
}
