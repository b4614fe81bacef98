// Result<T>: a value or an Error, never both.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "base/error.h"

namespace base {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}           // NOLINT: implicit by design
  Result(base::Error error) : error_(std::move(error)) {  // NOLINT: implicit by design
    assert(!error_.Ok() && "Result built from an empty error");
  }

  bool Ok() const { return value_.has_value(); }

  const base::Error& Error() const { return error_; }
  T& Value() & { return *value_; }
  const T& Value() const& { return *value_; }
  T&& Value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  base::Error error_;
};

}  // namespace base
