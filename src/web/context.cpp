/*
 * Fills a Context's answer and reads request headers by field or by name.
 */
#include "web/context.h"

namespace web {

void Context::Write(http::status status, std::string body, std::string_view content_type) {
  res.result(status);
  res.set(http::field::content_type, content_type);
  res.body() = std::move(body);
  written = true;
}

std::string Context::Header(http::field f) const {
  auto it = req.find(f);
  // A missing header gives an empty string, the same as a header that is present with an empty
  // value.
  return it == req.end() ? std::string() : std::string(it->value());
}

std::string Context::Header(std::string_view name) const {
  auto it = req.find(name);
  return it == req.end() ? std::string() : std::string(it->value());
}

}  // namespace web
