#pragma once
// The base of every controller: one instance serves one request.
#include <cstdint>
#include <string>

#include "web/access.h"
#include "web/context.h"

namespace web {

class Controller {
 public:
  explicit Controller(Context& ctx) : ctx_(ctx) {}
  virtual ~Controller() = default;

  // Set by the router before Prepare: the controller's type name (MessageController)
  // and the action's method name (Sendcustomer).
  void SetRoute(std::string controller_type, std::string action) {
    controller_type_ = std::move(controller_type);
    action_ = std::move(action);
  }
  // Runs before every action.
  virtual void Prepare() {}
  // Runs after Prepare and before the action: admits the caller the route
  // declares, or ends the request. This base knows no callers but the public:
  // a controller that takes others resolves them in its own Admit.
  virtual void Admit(const Access& access);

  // The first value of a form field ("" when missing).
  std::string GetString(const std::string& key) const;
  // The default when the field is missing or empty, else the decimal parse of the
  // whole first value (0 when it is not a number).
  int64_t GetInt(const std::string& key, int64_t def = 0) const;

  Context& Ctx() { return ctx_; }

 protected:
  Context& ctx_;
  std::string controller_type_;
  std::string action_;
};

}  // namespace web
