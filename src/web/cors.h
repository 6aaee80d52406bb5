#pragma once
// The cross-origin filter in front of routing.
#include "web/context.h"

namespace web {

// Answers a preflight (OPTIONS with Access-Control-Request-Method or -Headers)
// with 200 and the allow headers; true when it did.
bool HandlePreflight(Context& ctx);
// Adds the CORS headers to the answer of any other request.
void AddCorsHeaders(Context& ctx);

}  // namespace web
