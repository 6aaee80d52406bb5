#pragma once
// What a read or write of the query layer gives back.
#include <utility>

#include "utils/value.h"

namespace models {

// The value, or the database's error. A failed read is not an empty result:
// a caller that treats it as "nothing there" says so with value_or_empty().
template <class T>
struct [[nodiscard]] Result {
  T value{};
  utils::Error error;

  bool ok() const { return !error; }
  // The value, which is empty when the statement failed.
  T value_or_empty() && { return std::move(value); }
  const T& value_or_empty() const& { return value; }
};

}  // namespace models
