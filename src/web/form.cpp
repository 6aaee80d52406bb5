/*
 * Turns a request's target and body into its path and form. The path is percent-decoded, then a
 * URL-encoded or multipart body is parsed into the form (and files), and the query's fields are
 * appended afterwards, so a field's body values come first.
 */
#include "web/form.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include "utils/common.h"
#include "web/multipart.h"

namespace web {
namespace {

// Fails on a malformed escape such as "%zz", and the caller then drops the whole pair. '+' decodes
// to a space, as form encoding requires.
bool Decode(std::string_view s, std::string& out) {
  auto pct = boost::urls::make_pct_string_view(s);
  if (!pct) return false;
  boost::urls::encoding_opts opt;
  opt.space_as_plus = true;
  out = pct->decode(opt);
  return true;
}

}  // namespace

void ParseQuery(std::string_view query, utils::Form& form) {
  size_t start = 0;
  // Using <= with the break on a missing '&' lets the last pair be read. Empty pairs, as from "&&"
  // or a trailing '&', are skipped.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view pair =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string key, value;
      bool ok = Decode(pair.substr(0, eq), key);
      // A pair without '=' is a key with an empty value, so "a&b=1" gives a=[""] and b=["1"].
      if (ok && eq != std::string_view::npos) ok = Decode(pair.substr(eq + 1), value);
      if (ok) form[key].push_back(std::move(value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
}

std::string TargetPath(std::string_view target) {
  std::string_view raw_path = target.substr(0, target.find('?'));
  // In a path '+' is a plus sign, not a space.
  auto pct = boost::urls::make_pct_string_view(raw_path);
  return pct ? pct->decode() : std::string(raw_path);
}

void ParseRequest(Context& ctx) {
  std::string_view target = ctx.req.target();
  size_t q = target.find('?');
  ctx.path = TargetPath(target);

  const std::string type = utils::Lower(ctx.Header(http::field::content_type));
  std::string& body = ctx.req.body();
  if (!body.empty()) {
    if (type.rfind("application/x-www-form-urlencoded", 0) == 0) {
      ParseQuery(body, ctx.form);
    } else if (type.rfind("multipart/form-data", 0) == 0) {
      const std::string boundary = HeaderParam(ctx.Header(http::field::content_type), "boundary");
      // Without a boundary parameter a multipart body adds nothing to the form, but it is still
      // discarded below.
      if (!boundary.empty()) {
        MultipartReader reader(boundary);
        reader.Feed(body);
        reader.Finish();
        for (auto& [name, values] : reader.TakeForm())
          for (auto& v : values) ctx.form[name].push_back(std::move(v));
        for (auto& [name, files] : reader.TakeFiles())
          for (auto& f : files) ctx.files[name].push_back(std::move(f));
      }
    }
    // The fields now hold what the action reads: the raw body is not kept
    // beside them for the life of the request.
    std::string().swap(body);
  }
  if (q != std::string_view::npos) ParseQuery(target.substr(q + 1), ctx.form);
}

}  // namespace web
