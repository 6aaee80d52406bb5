#include "web/static_files.h"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

#include "utils/common.h"
#include "web/security_headers.h"
#include "web/upload.h"

namespace web {
namespace fs = std::filesystem;
namespace {

std::string pages_dir = "static/app";

// The pages' build gives every file it writes here a name made from its
// content: a changed file is a new name, so a copy never needs checking.
bool IsHashedAsset(const fs::path& rel) {
  auto part = rel.begin();
  return part != rel.end() && *part == "app" && ++part != rel.end() && *part == "assets" &&
         ++part != rel.end();
}

// A strong validator of the page's bytes (FNV-1a, 64 bits).
std::string EtagOf(std::string_view body) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : body) h = (h ^ c) * 1099511628211ull;
  char text[19];
  std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(h));
  return text;
}

// If-None-Match names the copies a browser holds: "*" or a list of tags,
// each perhaps weak (W/); a GET compares them weakly.
bool HoldsCopy(std::string_view if_none_match, const std::string& etag) {
  for (std::string tag : utils::Split(std::string(if_none_match), ",")) {
    tag = utils::Trim(tag);
    if (tag.rfind("W/", 0) == 0) tag.erase(0, 2);
    if (tag == "*" || tag == etag) return true;
  }
  return false;
}

}  // namespace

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

bool AcceptsGzip(std::string_view accept_encoding) {
  bool named = false, any = false, any_refused = false;
  for (std::string item : utils::Split(std::string(accept_encoding), ",")) {
    auto semi = item.find(';');
    std::string coding = utils::Lower(utils::Trim(item.substr(0, semi)));
    double q = 1;
    if (semi != std::string::npos) {
      std::string param = utils::Lower(utils::Trim(item.substr(semi + 1)));
      if (param.rfind("q=", 0) == 0) q = std::atof(param.c_str() + 2);
    }
    if (coding == "gzip" || coding == "x-gzip") {
      if (q <= 0) return false;
      named = true;
    } else if (coding == "*") {
      if (q > 0)
        any = true;
      else
        any_refused = true;
    }
  }
  return named || (any && !any_refused);
}

void ServeStatic(Context& ctx, const std::string& dir, const std::string& rel,
                 const std::string& downloads, bool all_downloads) {
  // Only plain relative names below dir: no "..", no absolute part, no NUL.
  fs::path p = fs::path(rel).lexically_normal();
  bool ok =
      !rel.empty() && rel.find('\0') == std::string::npos && !p.is_absolute() && !p.has_root_name();
  for (const auto& part : p)
    if (part == "..") ok = false;
  std::error_code ec;
  const fs::path full = fs::path(dir) / p;
  if (!ok || !fs::is_regular_file(full, ec)) {
    ctx.Write(http::status::not_found, "404 page not found", "text/plain; charset=utf-8");
    return;
  }
  const std::string name = full.filename().string();
  const std::string type = ContentTypeFor(name);
  std::string body;
  // Judged on the normalised path, so "app/../uploadfile/x" is an upload too.
  // Uploads are anybody's bytes on the pages' own origin, where agents keep
  // their session: never sniffed, never run as a page of that origin, and all
  // but pictures offered as downloads.
  if (all_downloads || (!downloads.empty() && *p.begin() == downloads)) {
    ctx.res.set("X-Content-Type-Options", "nosniff");
    ctx.res.set("Content-Security-Policy", kInertPolicy);
    if (!web::IsImage(name)) ctx.res.set(http::field::content_disposition, "attachment");
  }

  if (IsHashedAsset(p))
    ctx.res.set(http::field::cache_control, "public, max-age=31536000, immutable");

  // The pages' scripts and styles come with a gzip copy made by their build.
  fs::path packed = full;
  packed += ".gz";
  if (fs::is_regular_file(packed, ec)) {
    const std::string vary(ctx.res[http::field::vary]);
    ctx.res.set(http::field::vary, vary.empty() ? "Accept-Encoding" : vary + ", Accept-Encoding");
    if (AcceptsGzip(ctx.Header(http::field::accept_encoding)) && ReadFile(packed.string(), body)) {
      ctx.Write(http::status::ok, std::move(body), type);
      ctx.res.set(http::field::content_encoding, "gzip");
      return;
    }
  }
  if (!ReadFile(full.string(), body)) {
    ctx.Write(http::status::not_found, "404 page not found", "text/plain; charset=utf-8");
    return;
  }
  ctx.Write(http::status::ok, std::move(body), type);
}

void SetPagesDir(std::string dir) {
  pages_dir = std::move(dir);
}

void ServePage(Context& ctx, const std::string& name, Framing framing) {
  std::string body;
  if (!ReadFile(pages_dir + "/" + name, body)) {
    SPDLOG_ERROR("page {} cannot be read from {} (are the pages built?)", name, pages_dir);
    ctx.Write(http::status::internal_server_error, "500 page not available",
              "text/plain; charset=utf-8");
    return;
  }
  // A page names its scripts and styles by their hashes: a browser that kept
  // an old page would load an old build, so it asks every time, cheaply.
  const std::string etag = EtagOf(body);
  SetPagePolicy(ctx, framing);
  ctx.res.set(http::field::cache_control, "no-cache");
  ctx.res.set(http::field::etag, etag);
  if (HoldsCopy(ctx.Header(http::field::if_none_match), etag)) {
    ctx.Write(http::status::not_modified, "", "text/html; charset=utf-8");
    return;
  }
  ctx.Write(http::status::ok, std::move(body), "text/html; charset=utf-8");
}

}  // namespace web
