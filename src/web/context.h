#pragma once
// One HTTP request on its way through routing and an action, and the answer
// the action builds.
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/sync.h"
#include "utils/value.h"
#include "web/upload.h"

namespace web {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct UploadedFile {
  std::string filename;
  std::string content_type;
  uint64_t size = 0;
  std::string data;  // the bytes, when the body was read into memory
  // The bytes on disk, when the route spools its files (Router::BodyRule).
  std::shared_ptr<web::PartFile> spooled;
};

// Route names (Context::route) of requests that no route of the table took.
inline constexpr std::string_view kRouteNone = "none";            // answered before routing
inline constexpr std::string_view kRouteUnrouted = "unrouted";    // a path nothing serves
inline constexpr std::string_view kRoutePreflight = "preflight";  // a CORS preflight

struct Context {
  Request req;
  std::string path;       // the request target's path, percent-decoded
  std::string peer_ip;    // address of the connection's peer
  std::string client_ip;  // the caller's address (see ClientAddress)
  utils::Form form;       // body values first, then query values
  std::map<std::string, std::vector<UploadedFile>> files;
  // The body was longer than the action's bound (Router::BodyRule) and was not
  // read: the form holds the query's fields only.
  bool body_too_large = false;
  // The route's reservation for the body refused it (BodyRule::reserve): the
  // body was not read either.
  bool body_refused = false;
  // What the route set aside for the body before it was read; kept for the
  // life of the request.
  std::shared_ptr<void> body_ticket;
  // Why a spooled body could not be read as a form ("" when it could).
  std::string body_error;

  // The body was not read (too large, or refused): the connection cannot
  // carry another request.
  bool BodyUnread() const { return body_too_large || body_refused; }

  Response res;
  bool written = false;  // set once an answer has been written

  // How long the request waited for a worker before it was served.
  std::chrono::steady_clock::duration queued{0};
  // When its head and body had been read.
  std::chrono::steady_clock::time_point read_at{};
  // The name of the route it reached, for the metrics (the router owns the
  // text): a fixed path, /area/type/method, the static prefix, or one of the
  // names below.
  std::string_view route = kRouteNone;

  // Side work this request registered; its answer waits for it.
  std::shared_ptr<utils::WaitGroup> sidework = std::make_shared<utils::WaitGroup>();

  // Writes a complete answer.
  void Write(http::status status, std::string body, std::string_view content_type);
  std::string Header(http::field f) const;
  std::string Header(std::string_view name) const;
};

// Thrown by an action's final answer (Outjson) to stop the action there.
struct Halt {};

}  // namespace web
