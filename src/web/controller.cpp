#include "web/controller.h"

#include <stdexcept>

#include "utils/common.h"

namespace web {

std::string Controller::GetString(const std::string& key) const {
  auto it = ctx_.form.find(key);
  if (it == ctx_.form.end() || it->second.empty()) return "";
  return it->second.front();
}

void Controller::Admit(const Access& access) {
  // A route table mistake, not a caller's: the request ends with the error page.
  if (access.who != Access::Who::kPublic)
    throw std::logic_error(controller_type_ + " cannot check the caller of " + action_);
}

int64_t Controller::GetInt(const std::string& key, int64_t def) const {
  std::string v = GetString(key);
  if (v.empty()) return def;
  return utils::GetInt(utils::Value(v));
}

}  // namespace web
