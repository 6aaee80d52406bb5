// The request target and an urlencoded body: bytes before the first newline
// are the target, the rest the body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web/context.h"
#include "web/form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view target = in.substr(0, nl);
  std::string_view body = nl == in.npos ? std::string_view() : in.substr(nl + 1);

  utils::Form form;
  web::ParseQuery(body, form);

  web::Context ctx;
  ctx.req.method(web::http::verb::post);
  ctx.req.target(target);
  ctx.req.set(web::http::field::content_type, "application/x-www-form-urlencoded");
  ctx.req.body() = body;
  ctx.req.prepare_payload();
  web::ParseRequest(ctx);
  return 0;
}
