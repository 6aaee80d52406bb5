#pragma once
// The route engine: fixed routes per method, the static-file prefix, and the
// automatic routes /area/controller/action.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "web/access.h"
#include "web/controller.h"

namespace web {

using Handler = std::function<void(Context&)>;

// One action: the controller's type name (MessageController), the method's name
// (Sendcustomer) and what runs it for the caller its route declares.
struct Action {
  std::string type;
  std::string method;
  std::function<void(Context&, const Access&)> run;
};

// An action that builds controller C for the request, runs its Prepare, admits
// the declared caller and then runs the method (C's own or one it inherits).
template <class C, auto Method>
Action Bind(std::string type, std::string method) {
  auto run = [type, method](Context& ctx, const Access& access) {
    C c(ctx);
    c.SetRoute(type, method);
    c.Prepare();
    c.Admit(access);
    (c.*Method)();
  };
  return {std::move(type), std::move(method), std::move(run)};
}

// VELINOR_ACTION(controllers::chat, MessageController, Sendcustomer)
#define VELINOR_ACTION(NS, C, M) ::web::Bind<NS::C, &NS::C::M>(#C, #M)

// How an action reads request bodies. Without a rule a body is a form: read
// into memory up to the listener's form bound (form_max_bytes), and a longer
// one is answered 413 without being read.
struct BodyRule {
  // Bytes the body may bring, read at each request. A longer body is not
  // read: the action runs with Context::body_too_large set, to answer in its
  // own words, and the connection closes after its answer.
  std::function<size_t()> limit;
  // When given, a multipart body's files go to temporary files in this
  // folder as their bytes arrive, never into memory; its plain fields are
  // still bounded as a form.
  std::function<std::string()> spool_dir;
  // When given, asked with the client address and the body's length (as
  // announced, else the limit) before the body is read: what it returns is
  // kept for the request (Context::body_ticket); null refuses the body, which
  // is then not read, and the action runs with Context::body_refused set.
  std::function<std::shared_ptr<void>(const std::string& client_ip, uint64_t bytes)> reserve;
};

class Router {
 public:
  // Where an action runs. Request workers by default; the I/O thread that read
  // the request only for actions that never wait (no database, files or
  // network), which then skip two thread hand-overs.
  enum class Runs { kOnWorker, kOnIoThread };

  // An exact path reached by the given methods, for the declared caller.
  void Fixed(const std::string& path, std::set<http::verb> methods, Action a, Access access,
             Runs runs = Runs::kOnWorker);
  // Methods of a fixed path that are answered 405 "Method Not Allowed".
  void NotAllowed(const std::string& path, std::set<http::verb> methods);
  // /area/<controller>/<action>, the controller segment being the type name without
  // "Controller": reached with both segments in lower case or both exactly as
  // spelled; any further segments are ignored; every method; for the declared caller.
  void Auto(const std::string& area, Action a, Access access);
  // Reads the bodies of an automatic action (its type and method as given to
  // Auto) by `rule` instead of as a form (see BodyRule).
  void Body(const std::string& area, const std::string& type, const std::string& method,
            BodyRule rule);
  // The body rule of the action a percent-decoded path reaches, when it has one.
  const BodyRule* BodyRuleFor(const std::string& path) const;
  // Files under dir served at prefix (GET and HEAD). Files in the dir's
  // subfolder `downloads` (uploads: whatever anyone sent) are never sniffed
  // by the browser, and all but pictures are offered for download instead of shown.
  // The files of `downloads` come from `downloads_dir` instead when it is given.
  void Static(const std::string& prefix, const std::string& dir, const std::string& downloads = "",
              const std::string& downloads_dir = "");

  // Routes the request and runs what it reaches; always leaves an answer in
  // ctx.res, with the headers every answer carries (web/security_headers.h).
  void Serve(Context& ctx) const;
  // Does the request (target as received) reach an action that runs on the I/O thread?
  bool RunsOnIoThread(http::verb method, std::string_view target) const;

 private:
  // Serve without the common headers; true when a static file answered.
  bool Route(Context& ctx) const;
  // The handler the request reaches, and the route's name for the metrics.
  const Handler* Find(Context& ctx, bool& not_allowed) const;
  using AutoKey = std::tuple<std::string, std::string, std::string>;
  // The automatic route's key in lower case, and as spelled.
  static std::pair<AutoKey, AutoKey> AutoKeys(const std::string& area, std::string type,
                                              const std::string& method);
  // The key an automatic path reaches (its first three segments), if it has three.
  static std::optional<AutoKey> KeyOf(const std::string& path);

  struct FixedRoute {
    std::set<http::verb> methods;
    Handler handler;
    std::set<http::verb> not_allowed;
    Runs runs = Runs::kOnWorker;
  };
  std::map<std::string, FixedRoute> fixed_;
  struct AutoRoute {
    Handler handler;
    std::string name;  // /area/type/method, in lower case
  };
  std::map<AutoKey, AutoRoute> auto_;
  std::map<AutoKey, BodyRule> body_rules_;
  std::string static_prefix_, static_dir_, static_downloads_, static_downloads_dir_;
};

}  // namespace web
