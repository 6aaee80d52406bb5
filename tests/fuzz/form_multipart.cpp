// A multipart body: bytes before the first newline are the Content-Type's
// parameters (boundary=..., quoted or not), the rest the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "web/context.h"
#include "web/form.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  if (nl == in.npos) return 0;

  web::Context ctx;
  ctx.req.method(web::http::verb::post);
  ctx.req.target("/up?q=1");
  ctx.req.set(web::http::field::content_type,
              "multipart/form-data; " + std::string(in.substr(0, nl)));
  ctx.req.body() = in.substr(nl + 1);
  ctx.req.prepare_payload();
  web::ParseRequest(ctx);
  return 0;
}
