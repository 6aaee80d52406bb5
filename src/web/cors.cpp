#include "web/cors.h"

namespace web {
namespace {

constexpr std::string_view kAllowMethods = "GET,POST,PUT,DELETE,OPTIONS";
constexpr std::string_view kAllowHeaders =
    "Origin,Authorization,Access-Control-Allow-Origin,Access-Control-Allow-Headers,Content-Type,"
    "X-Token,X-Requested-With";
constexpr std::string_view kExposeHeaders =
    "Content-Length,Access-Control-Allow-Origin,Access-Control-Allow-Headers,Content-Type";

// Every origin may call the APIs (tenants' sites and scripts use the visitor's
// side), but never with the browser's credentials: no cookie or HTTP
// authentication means anything here, since tokens and visitors' keys travel
// in the form. Without Allow-Credentials a browser sends none and hands no
// answer to a caller that asked with them, so a page of another site only
// ever acts with what it knows itself.
void SetOrigin(Context& ctx) {
  std::string origin = ctx.Header(http::field::origin);
  ctx.res.set(http::field::access_control_allow_origin, origin.empty() ? "*" : origin);
  ctx.res.set(http::field::vary, "Origin");
}

}  // namespace

bool HandlePreflight(Context& ctx) {
  if (ctx.req.method() != http::verb::options) return false;
  if (ctx.Header(http::field::access_control_request_method).empty() &&
      ctx.Header(http::field::access_control_request_headers).empty())
    return false;
  SetOrigin(ctx);
  ctx.res.set(http::field::access_control_allow_methods, kAllowMethods);
  ctx.res.set(http::field::access_control_allow_headers, kAllowHeaders);
  ctx.Write(http::status::ok, "", "text/plain; charset=utf-8");
  return true;
}

void AddCorsHeaders(Context& ctx) {
  SetOrigin(ctx);
  ctx.res.set(http::field::access_control_expose_headers, kExposeHeaders);
}

}  // namespace web
