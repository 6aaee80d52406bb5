#pragma once
// Outbound HTTP: one request per call, the response body as text.
#include <map>
#include <string>

#include "utils/value.h"

namespace clients {

// Performs one request and returns the response body whatever the status, or
// "" when the request cannot be built or sent or its body cannot be read
// (bad URL, refused connection, more than `timeout` seconds in all).
//
// params: a map becomes key=value pairs joined with "&" (nothing is
// percent-encoded; values are written as texts), a text is used as it is,
// anything else means no parameters.
// method: "xml", "json" and "post" POST the parameter text with their content
// type; anything else is a GET with the parameters appended to the URL after
// "?" (or after "&" when the URL ends in "?").
// headers: set after the content type, so a Content-Type here replaces the
// default; names are sent in canonical form (x-api-key -> X-Api-Key).
std::string Http(const std::string& url, const utils::Value& params = utils::Value(),
                 const std::string& method = "",
                 const std::map<std::string, std::string>& headers = {}, int timeout = 30);

// content-type -> Content-Type: each hyphen-separated word capitalised.
std::string CanonicalHeaderName(const std::string& name);

}  // namespace clients
