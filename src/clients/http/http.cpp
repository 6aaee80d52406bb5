/*
 * Performs one outbound request. It builds the parameter text, picks a POST content type or GET,
 * vets the caller's headers and lays them over the default Content-Type. The merged headers become
 * a libcurl list, and a single transfer limited to http and https collects the body through
 * OnBody. Any failure along the way returns "".
 */
#include "clients/http/http.h"

#include "clients/http/curl.h"
#include "utils/common.h"

namespace clients {
namespace {

constexpr const char* kFormType = "application/x-www-form-urlencoded;charset=utf-8";

std::string ParamText(const utils::Value& params) {
  if (params.IsText()) return params.AsText();
  // A value that is neither text nor map sends no parameters.
  if (!params.IsMap()) return "";
  std::string out;
  for (const auto& [key, value] : params.AsMap()) {
    if (!out.empty()) out += '&';
    out += key;
    out += '=';
    // Nothing is percent-encoded: {"a":"1","b":"x"} becomes "a=1&b=x" in the map's own order.
    out += utils::GetString(value);
  }
  return out;
}

// POST methods and their content types; nullptr for GET.
const char* PostContentType(const std::string& method) {
  if (method == "xml") return "application/xml;charset=utf-8";
  if (method == "json") return "application/json;charset=utf-8";
  if (method == "post") return kFormType;
  return nullptr;
}

// A name or value that could split the header block is refused, not sent.
bool SafeHeader(const std::string& name, const std::string& value) {
  if (name.empty()) return false;
  for (char c : name) {
    // A colon, a control character, a space or DEL in a name is refused.
    if (c == ':' || c <= ' ' || c == 0x7f) return false;
  }
  return value.find_first_of("\r\n") == std::string::npos;
}

size_t OnBody(char* data, size_t size, size_t nmemb, void* userp) {
  static_cast<std::string*>(userp)->append(data, size * nmemb);
  // Returning the full count tells libcurl that everything was taken; any other count aborts the
  // transfer.
  return size * nmemb;
}

}  // namespace

std::string CanonicalHeaderName(const std::string& name) {
  std::string out = name;
  bool word_start = true;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z' && word_start)
      c = static_cast<char>(c - 'a' + 'A');
    else if (c >= 'A' && c <= 'Z' && !word_start)
      c = static_cast<char>(c - 'A' + 'a');
    // Only a hyphen starts a new word: "content-TYPE" becomes "Content-Type", and digits are left
    // as they are.
    word_start = c == '-';
  }
  return out;
}

std::string Http(const std::string& url, const utils::Value& params, const std::string& method,
                 const std::map<std::string, std::string>& headers, int timeout) {
  if (url.empty()) return "";
  const std::string text = ParamText(params);
  const char* post_type = PostContentType(method);

  // The form type is the default even for a GET, unless a caller header replaces it.
  std::map<std::string, std::string> fields{{"Content-Type", post_type ? post_type : kFormType}};
  for (const auto& [name, value] : headers) {
    // One unsafe header refuses the whole request; nothing is sent.
    if (!SafeHeader(name, value)) return "";
    // Because of the canonical names, "content-type" lands on the default's key and replaces it.
    fields[CanonicalHeaderName(name)] = value;
  }
  // libcurl would announce bodies over 1 KiB with "Expect: 100-continue" and wait.
  if (!fields.contains("Expect")) fields["Expect"] = "";

  CurlSlist list;
  for (const auto& [name, value] : fields) {
    // "Name;" is libcurl's way to send a header with an empty value ("Name:" drops it),
    // but an empty Expect is meant to drop libcurl's own.
    std::string line = name == "Expect" && value.empty() ? "Expect:"
                       : value.empty()                   ? name + ";"
                                                         : name + ": " + value;
    if (!CurlAppend(list, line.c_str())) return "";
  }

  std::string target = url;
  if (!post_type && !text.empty()) target += (url.back() == '?' ? "&" : "?") + text;

  CurlEasy curl = NewCurlEasy();
  if (!curl) return "";
  CURL* h = curl.get();
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects may lead only to http or https as well.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // A timeout of 0 or less gives libcurl 0, which sets no overall limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout > 0 ? timeout : 0));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  if (post_type) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
    // The size is set first, so libcurl copies exactly text.size() bytes and keeps its own copy.
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, text.c_str());
  }
  // Only a transport failure gives ""; an HTTP error status still returns its body.
  if (curl_easy_perform(h) != CURLE_OK) return "";
  return body;
}

}  // namespace clients
