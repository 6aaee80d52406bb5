#include "web/security_headers.h"

#include <string_view>

namespace web {
namespace {

// The pages load their scripts, styles and fonts from this server only, never
// inline, and talk to this server only (fetch and /ws). Pictures may also come
// from the tenants' own hosts (a chat configuration's logo, an agent's
// picture, pictures in rich text), which only ever show, never run. Nothing is
// embedded, no <base> may move the pages' addresses, and forms post here.
constexpr std::string_view kPageSources =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: https: http:; "
    "connect-src 'self'; font-src 'self'; object-src 'none'; frame-src 'none'; base-uri 'none'; "
    "form-action 'self'";

constexpr std::string_view kNoFraming = "frame-ancestors 'none'";

void SetIfAbsent(Response& res, std::string_view name, std::string_view value) {
  if (res.find(name) == res.end()) res.set(name, value);
}

}  // namespace

std::string PagePolicy(Framing framing) {
  std::string policy(kPageSources);
  // The chat window is embedded by whatever site a tenant runs: any web page
  // may frame it, while the agents' pages are framed by none.
  policy += "; ";
  policy += framing == Framing::kAnySite ? std::string_view("frame-ancestors *") : kNoFraming;
  return policy;
}

void SetPagePolicy(Context& ctx, Framing framing) {
  ctx.res.set("Content-Security-Policy", PagePolicy(framing));
}

void AddSecurityHeaders(Context& ctx, Answer answer) {
  AddSecurityHeaders(ctx.res, answer);
}

void AddSecurityHeaders(Response& res, Answer answer) {
  SetIfAbsent(res, "X-Content-Type-Options", "nosniff");
  SetIfAbsent(res, "Referrer-Policy", "strict-origin-when-cross-origin");
  SetIfAbsent(res, "Content-Security-Policy", kInertPolicy);
  // The frame refusal of browsers that do not read frame-ancestors goes with
  // every policy that refuses all frames.
  if (res["Content-Security-Policy"].find(kNoFraming) != std::string_view::npos)
    SetIfAbsent(res, "X-Frame-Options", "DENY");
  // Answers of actions carry tokens, visitors' keys and conversations: no
  // browser or shared cache may keep them.
  if (answer == Answer::kAction) SetIfAbsent(res, "Cache-Control", "no-store");
}

}  // namespace web
