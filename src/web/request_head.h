#pragma once
// A request's head as it comes off the wire, looked at before the parser
// takes it: where it ends, and whether its framing can be trusted. A head
// whose body length two readers could see differently (a proxy in front and
// this server) would let a body pass as a second request.
#include <cstddef>
#include <string_view>

namespace web {

// Where the head in data ends (just past its empty line), or npos while it
// has not ended. A bare LF ends lines too, so that the parser, not a wait,
// refuses such a head.
size_t HeadEnd(std::string_view data);

enum class Framing {
  kOk,
  kFolded,             // a header line continued on the next (obs-fold): 400
  kBadTransferCoding,  // a transfer coding other than one final "chunked": 501
};

// Looks at a complete head (as HeadEnd delimits it).
Framing CheckFraming(std::string_view head);

}  // namespace web
