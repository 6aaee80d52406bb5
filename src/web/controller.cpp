#include "web/controller.h"

#include "utils/common.h"

namespace web {

std::string Controller::GetString(const std::string& key) const {
  auto it = ctx_.form.find(key);
  if (it == ctx_.form.end() || it->second.empty()) return "";
  return it->second.front();
}

int64_t Controller::GetInt(const std::string& key, int64_t def) const {
  std::string v = GetString(key);
  if (v.empty()) return def;
  return utils::GetInt(utils::Value(v));
}

}  // namespace web
