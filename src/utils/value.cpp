/*
 * Builds a Value holding a List from a vector of texts or integers, or a Map from a Row, wrapping
 * each element in its own Value.
 */
#include "utils/value.h"

namespace utils {

Value::Value(const std::vector<std::string>& texts) {
  List l;
  l.reserve(texts.size());
  for (const auto& t : texts) l.emplace_back(t);
  v = std::move(l);
}

Value::Value(const std::vector<int64_t>& ints) {
  List l;
  l.reserve(ints.size());
  for (auto i : ints) l.emplace_back(i);
  v = std::move(l);
}

Value::Value(const Row& row) {
  Map m;
  for (const auto& [k, val] : row) m.emplace(k, Value(val));
  v = std::move(m);
}

}  // namespace utils
