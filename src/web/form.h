#pragma once
// Request form parsing: the URL query, urlencoded bodies and multipart bodies.
#include <string>
#include <string_view>

#include "web/context.h"

namespace web {

// Appends the pairs of a query text (a=1&b=2, '+' is a space) to form. Pairs
// that do not decode are skipped.
void ParseQuery(std::string_view query, utils::Form& form);

// The path of a request target (what precedes "?"), percent-decoded; '+' stays a plus sign.
std::string TargetPath(std::string_view target);

// Fills ctx.path, ctx.form and ctx.files from ctx.req: body values first, then
// the query's, as callers of Inputs rely on.
void ParseRequest(Context& ctx);

}  // namespace web
