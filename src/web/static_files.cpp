#include "web/static_files.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "utils/common.h"
#include "utils/upload.h"

namespace web {
namespace fs = std::filesystem;

std::string ContentTypeFor(const std::string& filename) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".bmp", "image/bmp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".eot", "application/vnd.ms-fontobject"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".swf", "application/x-shockwave-flash"},
  };
  std::string ext = utils::Lower(fs::path(filename).extension().string());
  auto it = types.find(ext);
  return it == types.end() ? "application/octet-stream" : it->second;
}

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  out = ss.str();
  return true;
}

void ServeStatic(Context& ctx, const std::string& dir, const std::string& rel,
                 const std::string& downloads) {
  // Only plain relative names below dir: no "..", no absolute part, no NUL.
  fs::path p = fs::path(rel).lexically_normal();
  bool ok =
      !rel.empty() && rel.find('\0') == std::string::npos && !p.is_absolute() && !p.has_root_name();
  for (const auto& part : p)
    if (part == "..") ok = false;
  std::string body;
  std::error_code ec;
  fs::path full = fs::path(dir) / p;
  if (!ok || !fs::is_regular_file(full, ec) || !ReadFile(full.string(), body)) {
    ctx.Write(http::status::not_found, "404 page not found", "text/plain; charset=utf-8");
    return;
  }
  const std::string name = full.filename().string();
  // Judged on the normalised path, so "app/../uploadfile/x" is an upload too.
  if (!downloads.empty() && *p.begin() == downloads) {
    ctx.res.set("X-Content-Type-Options", "nosniff");
    if (!utils::upload::IsImage(name)) ctx.res.set(http::field::content_disposition, "attachment");
  }
  ctx.Write(http::status::ok, std::move(body), ContentTypeFor(name));
}

}  // namespace web
