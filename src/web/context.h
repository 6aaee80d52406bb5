#pragma once
// One HTTP request on its way through routing and an action, and the answer
// the action builds.
#include <boost/beast/http.hpp>
#include <memory>
#include <string>
#include <vector>

#include "utils/sync.h"
#include "utils/value.h"

namespace web {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

struct UploadedFile {
  std::string filename;
  std::string content_type;
  std::string data;
};

struct Context {
  Request req;
  std::string path;       // the request target's path, percent-decoded
  std::string peer_ip;    // address of the connection's peer
  std::string client_ip;  // the caller's address (see ClientAddress)
  utils::Form form;       // body values first, then query values
  std::map<std::string, std::vector<UploadedFile>> files;
  // The body was longer than the action's bound (Router::BodyLimit) and was not
  // read: the form holds the query's fields only.
  bool body_too_large = false;

  Response res;
  bool written = false;  // set once an answer has been written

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
