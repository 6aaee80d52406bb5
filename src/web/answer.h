#pragma once
// The answers that no action writes: a request refused while its head or body
// is read, a connection refused at accept, the WebSocket handshake. They are
// built as Beast messages like every routed answer and carry the same
// security headers, so a browser treats a refusal no differently from an
// action's answer.
#include <string>
#include <string_view>

#include "web/context.h"

namespace web {

// A short plain text that ends the connection, with Retry-After when given.
Response PlainAnswer(http::status status, std::string_view body, std::string_view retry_after = {});

// The answer's bytes as Beast's serializer writes them: for answers sent on a
// socket that no Beast stream owns (a refusal at accept, the WebSocket handshake).
std::string Serialized(const Response& res);

}  // namespace web
