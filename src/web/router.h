#pragma once
// The route engine: fixed routes per method, the static-file prefix, and the
// automatic routes /area/controller/action.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "web/controller.h"

namespace web {

using Handler = std::function<void(Context&)>;

// One action: the controller's type name (MessageController), the method's name
// (Sendcustomer) and the handler that runs it.
struct Action {
  std::string type;
  std::string method;
  Handler handler;
};

// An action that builds controller C for the request, runs its Prepare and then
// the method (C's own or one it inherits).
template <class C, auto Method>
Action Bind(std::string type, std::string method) {
  Handler h = [type, method](Context& ctx) {
    C c(ctx);
    c.SetRoute(type, method);
    c.Prepare();
    (c.*Method)();
  };
  return {std::move(type), std::move(method), std::move(h)};
}

// VELINOR_ACTION(controllers::chat, MessageController, Sendcustomer)
#define VELINOR_ACTION(NS, C, M) ::web::Bind<NS::C, &NS::C::M>(#C, #M)

class Router {
 public:
  // Where an action runs. Request workers by default; the I/O thread that read
  // the request only for actions that never wait (no database, files or
  // network), which then skip two thread hand-overs.
  enum class Runs { kOnWorker, kOnIoThread };

  // An exact path reached by the given methods.
  void Fixed(const std::string& path, std::set<http::verb> methods, Action a,
             Runs runs = Runs::kOnWorker);
  // Methods of a fixed path that are answered 405 "Method Not Allowed".
  void NotAllowed(const std::string& path, std::set<http::verb> methods);
  // /area/<controller>/<action>, the controller segment being the type name without
  // "Controller": reached with both segments in lower case or both exactly as
  // spelled; any further segments are ignored; every method.
  void Auto(const std::string& area, Action a);
  // Files under dir served at prefix (GET and HEAD).
  void Static(const std::string& prefix, const std::string& dir);

  // Routes the request and runs what it reaches; always leaves an answer in ctx.res.
  void Serve(Context& ctx) const;
  // Does the request (target as received) reach an action that runs on the I/O thread?
  bool RunsOnIoThread(http::verb method, std::string_view target) const;

 private:
  const Handler* Find(const Context& ctx, bool& not_allowed) const;

  struct FixedRoute {
    std::set<http::verb> methods;
    Handler handler;
    std::set<http::verb> not_allowed;
    Runs runs = Runs::kOnWorker;
  };
  std::map<std::string, FixedRoute> fixed_;
  std::map<std::tuple<std::string, std::string, std::string>, Handler> auto_;
  std::string static_prefix_, static_dir_;
};

}  // namespace web
