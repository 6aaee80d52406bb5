#include "web/form.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include "utils/common.h"

namespace web {
namespace {

bool Decode(std::string_view s, std::string& out) {
  auto pct = boost::urls::make_pct_string_view(s);
  if (!pct) return false;
  boost::urls::encoding_opts opt;
  opt.space_as_plus = true;
  out = pct->decode(opt);
  return true;
}

// The value of a parameter (name="x") in a header value such as Content-Disposition;
// *found (when given) tells an absent parameter from an empty one.
std::string Param(std::string_view header, std::string_view name, bool* found = nullptr) {
  if (found) *found = false;
  size_t pos = 0;
  while ((pos = header.find(';', pos)) != std::string_view::npos) {
    ++pos;
    while (pos < header.size() && header[pos] == ' ') ++pos;
    size_t eq = header.find('=', pos);
    if (eq == std::string_view::npos) return "";
    if (utils::Lower(utils::Trim(header.substr(pos, eq - pos))) == name) {
      if (found) *found = true;
      std::string_view v = header.substr(eq + 1);
      if (!v.empty() && v.front() == '"') {
        std::string out;
        for (size_t i = 1; i < v.size() && v[i] != '"'; ++i) {
          if (v[i] == '\\' && i + 1 < v.size()) ++i;
          out.push_back(v[i]);
        }
        return out;
      }
      return utils::Trim(v.substr(0, v.find(';')));
    }
  }
  return "";
}

void ParseMultipart(std::string_view body, std::string_view boundary, Context& ctx) {
  std::string delim = "--" + std::string(boundary);
  size_t pos = body.find(delim);
  while (pos != std::string_view::npos) {
    pos += delim.size();
    if (body.substr(pos, 2) == "--") return;  // closing delimiter
    if (body.substr(pos, 2) == "\r\n") pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return;
    std::string_view head = body.substr(pos, head_end - pos);
    size_t data_begin = head_end + 4;
    size_t next = body.find("\r\n" + delim, data_begin);
    if (next == std::string_view::npos) return;
    std::string_view data = body.substr(data_begin, next - data_begin);

    std::string disposition, type;
    size_t line_start = 0;
    while (line_start <= head.size()) {
      size_t line_end = head.find("\r\n", line_start);
      std::string_view line =
          head.substr(line_start, line_end == std::string_view::npos ? std::string_view::npos
                                                                     : line_end - line_start);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name = utils::Lower(utils::Trim(line.substr(0, colon)));
        std::string value = utils::Trim(line.substr(colon + 1));
        if (name == "content-disposition")
          disposition = value;
        else if (name == "content-type")
          type = value;
      }
      if (line_end == std::string_view::npos) break;
      line_start = line_end + 2;
    }
    std::string name = Param(disposition, "name");
    if (!name.empty()) {
      // A field named "filename" is a plain field: only the parameter makes a file.
      bool is_file = false;
      std::string filename = Param(disposition, "filename", &is_file);
      if (is_file) {
        ctx.files[name].push_back({std::move(filename), type, std::string(data)});
      } else {
        ctx.form[name].emplace_back(data);
      }
    }
    pos = next + 2;
  }
}

}  // namespace

void ParseQuery(std::string_view query, utils::Form& form) {
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view pair =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string key, value;
      bool ok = Decode(pair.substr(0, eq), key);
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
  const std::string& body = ctx.req.body();
  if (!body.empty()) {
    if (type.rfind("application/x-www-form-urlencoded", 0) == 0) {
      ParseQuery(body, ctx.form);
    } else if (type.rfind("multipart/form-data", 0) == 0) {
      std::string boundary = Param(ctx.Header(http::field::content_type), "boundary");
      if (!boundary.empty()) ParseMultipart(body, boundary, ctx);
    }
  }
  if (q != std::string_view::npos) ParseQuery(target.substr(q + 1), ctx.form);
}

}  // namespace web
