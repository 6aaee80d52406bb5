/*
 * Dispatches requests through three tables. fixed_ holds exact paths with their allowed and
 * refused methods. auto_ holds /area/controller/action keys, each registered twice: lower-cased
 * and as spelled. body_rules_ uses the same keys. Serve runs Route: a CORS preflight first, then
 * CORS headers, the static prefix, then Find (fixed before automatic), the handler with its
 * failures caught, and a 500 when no answer was written. The security headers come last. Nothing
 * here locks the tables.
 */
#include "web/router.h"

#include <spdlog/spdlog.h>

#include "utils/common.h"
#include "web/cors.h"
#include "web/security_headers.h"
#include "web/static_files.h"

namespace web {
namespace {

// Empty segments are dropped: "//a///b/" gives {"a","b"}. The segments are views into `path`, so
// `path` must outlive them.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < path.size()) {
    if (path[pos] == '/') {
      ++pos;
      continue;
    }
    size_t end = path.find('/', pos);
    out.push_back(
        path.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) break;
    pos = end;
  }
  return out;
}

// The declared caller is captured in the handler, so each route carries its own access.
Handler For(Action a, Access access) {
  return [run = std::move(a.run), access](Context& ctx) { run(ctx, access); };
}

}  // namespace

void Router::Fixed(const std::string& path, std::set<http::verb> methods, Action a, Access access,
                   Runs runs) {
  // Registering the same path again replaces methods, handler and runs, but keeps the refused
  // methods set by NotAllowed.
  auto& r = fixed_[path];
  r.methods = std::move(methods);
  r.handler = For(std::move(a), access);
  r.runs = runs;
}

bool Router::RunsOnIoThread(http::verb method, std::string_view target) const {
  // Preflights and CORS are answered by the filter, wherever the route runs.
  if (method == http::verb::options) return false;
  // Only the query is cut off and nothing is percent-decoded: "/ping?x=1" looks up "/ping", while
  // an encoded form of a path finds nothing and runs on a worker.
  auto it = fixed_.find(std::string(target.substr(0, target.find('?'))));
  return it != fixed_.end() && it->second.runs == Runs::kOnIoThread &&
         it->second.methods.count(method) != 0;
}

void Router::NotAllowed(const std::string& path, std::set<http::verb> methods) {
  // This may create an entry with no handler, which Find tolerates.
  fixed_[path].not_allowed = std::move(methods);
}

std::pair<Router::AutoKey, Router::AutoKey> Router::AutoKeys(const std::string& area,
                                                             std::string type,
                                                             const std::string& method) {
  // The suffix is removed only when something remains: "MessageController" becomes "Message",
  // while "Controller" stays as it is.
  if (type.size() > 10 && type.ends_with("Controller")) type.resize(type.size() - 10);
  // Example: ("chat","MessageController","Sendcustomer") gives ("chat","message","sendcustomer")
  // and ("chat","Message","Sendcustomer"). The area is never lowered.
  return {{area, utils::Lower(type), utils::Lower(method)}, {area, type, method}};
}

std::optional<Router::AutoKey> Router::KeyOf(const std::string& path) {
  auto seg = Segments(path);
  if (seg.size() < 3) return std::nullopt;
  return AutoKey{std::string(seg[0]), std::string(seg[1]), std::string(seg[2])};
}

void Router::Auto(const std::string& area, Action a, Access access) {
  auto [lower, spelled] = AutoKeys(area, a.type, a.method);
  AutoRoute route{For(std::move(a), access),
                  "/" + std::get<0>(lower) + "/" + std::get<1>(lower) + "/" + std::get<2>(lower)};
  // When both keys are equal, the second assignment simply rewrites the same entry. The metrics
  // name always comes from the lower-cased key.
  auto_[lower] = route;
  auto_[spelled] = std::move(route);
}

void Router::Body(const std::string& area, const std::string& type, const std::string& method,
                  BodyRule rule) {
  auto [lower, spelled] = AutoKeys(area, type, method);
  body_rules_[lower] = rule;
  body_rules_[spelled] = std::move(rule);
}

const BodyRule* Router::BodyRuleFor(const std::string& path) const {
  // A path in fixed_ gets no body rule, even when it has three segments.
  if (body_rules_.empty() || fixed_.count(path)) return nullptr;
  auto key = KeyOf(path);
  if (!key) return nullptr;
  auto it = body_rules_.find(*key);
  return it == body_rules_.end() ? nullptr : &it->second;
}

void Router::Static(const std::string& prefix, const std::string& dir, const std::string& downloads,
                    const std::string& downloads_dir) {
  static_prefix_ = prefix;
  static_dir_ = dir;
  static_downloads_ = downloads;
  static_downloads_dir_ = downloads_dir;
}

const Handler* Router::Find(Context& ctx, bool& not_allowed) const {
  not_allowed = false;
  const http::verb method = ctx.req.method();
  // The route name is set as soon as the path is known. A method that is neither allowed nor
  // refused falls through to the automatic lookup.
  if (auto it = fixed_.find(ctx.path); it != fixed_.end()) {
    ctx.route = it->first;
    // The handler check matters because NotAllowed can create entries without one.
    if (it->second.methods.count(method) && it->second.handler) return &it->second.handler;
    if (it->second.not_allowed.count(method)) {
      not_allowed = true;
      return nullptr;
    }
  }
  if (auto key = KeyOf(ctx.path)) {
    auto it = auto_.find(*key);
    if (it != auto_.end()) {
      ctx.route = it->second.name;
      return &it->second.handler;
    }
  }
  // Paths nobody routes are counted together, whatever they are.
  ctx.route = kRouteUnrouted;
  return nullptr;
}

void Router::Serve(Context& ctx) const {
  const bool file = Route(ctx);
  AddSecurityHeaders(ctx, file ? Answer::kFile : Answer::kAction);
}

bool Router::Route(Context& ctx) const {
  if (HandlePreflight(ctx)) {
    ctx.route = kRoutePreflight;
    return false;
  }
  AddCorsHeaders(ctx);

  const http::verb method = ctx.req.method();
  // rfind at 0 is a prefix test. Methods other than GET and HEAD fall through to ordinary routing.
  if (!static_prefix_.empty() && ctx.path.rfind(static_prefix_, 0) == 0 &&
      (method == http::verb::get || method == http::verb::head)) {
    // Every static file counts under the single prefix label.
    ctx.route = static_prefix_;
    const std::string rel = ctx.path.substr(static_prefix_.size());
    const std::string downloads = static_downloads_ + "/";
    // Example: with prefix "/static/" and downloads "downloads", "/static/downloads/a.png" is
    // served as "a.png" from downloads_dir.
    if (!static_downloads_dir_.empty() && !static_downloads_.empty() && rel.starts_with(downloads))
      ServeStatic(ctx, static_downloads_dir_, rel.substr(downloads.size()), "", true);
    else
      ServeStatic(ctx, static_dir_, rel, static_downloads_);
    return true;
  }

  bool not_allowed = false;
  const Handler* h = Find(ctx, not_allowed);
  if (not_allowed) {
    ctx.Write(http::status::method_not_allowed, "Method Not Allowed", "text/plain; charset=utf-8");
    return false;
  }
  if (!h) {
    ctx.Write(http::status::not_found, "404 page not found", "text/plain; charset=utf-8");
    return false;
  }
  // A Halt is not an error: whatever the action already wrote stands, and if it wrote nothing, it
  // gets the 500 below.
  try {
    (*h)(ctx);
  } catch (const Halt&) {
  } catch (const std::exception& e) {
    SPDLOG_ERROR("{} {}: {}", std::string(ctx.req.method_string()), ctx.path, e.what());
    // Clearing written replaces any partial answer with the error page.
    ctx.written = false;
  } catch (...) {
    SPDLOG_ERROR("{} {}: unknown failure", std::string(ctx.req.method_string()), ctx.path);
    ctx.written = false;
  }
  if (!ctx.written) {
    // An action that ends without an answer (or fails) gets the error page.
    SPDLOG_ERROR("{} {}: the action wrote no answer", std::string(ctx.req.method_string()),
                 ctx.path);
    ctx.Write(http::status::internal_server_error, "Internal Server Error",
              "text/plain; charset=utf-8");
  }
  // Reporting false gives every non-file answer the action headers, including no-store.
  return false;
}

}  // namespace web
