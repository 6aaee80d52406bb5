/*
 * Builds the short plain-text refusals and turns any Beast response into bytes for sockets that no
 * Beast stream writes to.
 */
#include "web/answer.h"

#include <sstream>

#include "web/security_headers.h"

namespace web {

Response PlainAnswer(http::status status, std::string_view body, std::string_view retry_after) {
  Response res(status, 11);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  if (!retry_after.empty()) res.set(http::field::retry_after, retry_after);
  res.body() = std::string(body);
  // The response says Connection: close, so the client expects the connection to end.
  res.keep_alive(false);
  res.prepare_payload();
  AddSecurityHeaders(res, Answer::kAction);
  return res;
}

std::string Serialized(const Response& res) {
  std::ostringstream out;
  out << res;
  return std::move(out).str();
}

}  // namespace web
