#pragma once
// What an answer tells the browser about itself: never to guess its type, how
// much of our addresses to pass on, whether to keep a copy, and, for the
// pages, where their scripts, styles and connections may come from and which
// sites may show them in a frame.
#include <string>
#include <string_view>

#include "web/context.h"

namespace web {

// Who may show a page in a frame.
enum class Framing {
  kNobody,   // the agents' and sign-up pages: a framing site could steer their clicks
  kAnySite,  // the visitor's chat window, which the tenants' sites embed
};

// Anything but a page (JSON, files, error texts) opened on its own is a
// document of no origin that can load and run nothing, inside no frame.
inline constexpr std::string_view kInertPolicy =
    "default-src 'none'; frame-ancestors 'none'; sandbox";

// The Content-Security-Policy of a page of ours with that framing.
std::string PagePolicy(Framing framing);
// Gives the answer a page's policy.
void SetPagePolicy(Context& ctx, Framing framing);

// What answered the request.
enum class Answer {
  kAction,  // an action, a refusal, an error: never to be kept by any cache
  kFile,    // a static file: left to the usual caching
};
// Adds what every answer carries, keeping what the answer set itself: nosniff,
// the referrer policy, kInertPolicy unless it has a policy of its own (a page,
// an upload), X-Frame-Options with any policy that refuses all frames, and for
// actions no caching.
void AddSecurityHeaders(Response& res, Answer answer);
void AddSecurityHeaders(Context& ctx, Answer answer);

}  // namespace web
