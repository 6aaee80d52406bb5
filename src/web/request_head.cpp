#include "web/request_head.h"

#include <boost/beast/core/string.hpp>
#include <string>

#include "utils/common.h"

namespace web {

size_t HeadEnd(std::string_view data) {
  for (size_t at = data.find('\n'); at != std::string_view::npos; at = data.find('\n', at + 1)) {
    if (at + 1 < data.size() && data[at + 1] == '\n') return at + 2;
    if (at + 2 < data.size() && data[at + 1] == '\r' && data[at + 2] == '\n') return at + 3;
  }
  return std::string_view::npos;
}

Framing CheckFraming(std::string_view head) {
  size_t codings = 0;
  bool chunked_last = false;
  bool empty_coding = false;
  bool first = true;
  for (size_t pos = 0; pos < head.size();) {
    size_t end = head.find('\n', pos);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {  // the request line
      first = false;
      continue;
    }
    if (line.empty()) break;
    // Proxies differ on what a folded line belongs to: none is taken.
    if (line.front() == ' ' || line.front() == '\t') return Framing::kFolded;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos ||
        !boost::beast::iequals(line.substr(0, colon), "transfer-encoding"))
      continue;
    // Every line's codings, in order, make one list.
    std::string_view list = line.substr(colon + 1);
    const size_t before = codings;
    for (size_t p = 0; p <= list.size();) {
      size_t comma = list.find(',', p);
      if (comma == std::string_view::npos) comma = list.size();
      const std::string coding = utils::Trim(list.substr(p, comma - p), " \t");
      p = comma + 1;
      if (coding.empty()) continue;
      ++codings;
      chunked_last = boost::beast::iequals(coding, "chunked");
    }
    if (codings == before) empty_coding = true;
  }
  // Only chunked is read here, and only once: anything else would leave the
  // body's end to guesswork.
  if (empty_coding || codings > 1 || (codings == 1 && !chunked_last))
    return Framing::kBadTransferCoding;
  return Framing::kOk;
}

}  // namespace web
