// Error values: a message, an optional chain of causes, an identity for fixed
// errors, and an optional typed payload. Errors are cheap to copy (shared).
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace base {

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  // A new error with just a message. Each call makes a distinct identity.
  static Error New(std::string message);
  // An error whose message is `message` and whose cause stays testable.
  // The caller composes the message (usually prefix + cause.message()).
  static Error Wrapped(std::string message, Error cause);
  // An error carrying a typed payload (asked for with As<T>()).
  template <class T>
  static Error WithPayload(std::string message, T payload, Error cause = {}) {
    Error e = Wrapped(std::move(message), std::move(cause));
    e.node_->payload = std::make_any<T>(std::move(payload));
    return e;
  }
  // All non-empty causes joined; the message is theirs on separate lines,
  // first cause first. Joining nothing (or only empty errors) gives no error.
  static Error Join(std::vector<Error> causes);

  bool Ok() const { return node_ == nullptr; }

  const std::string& Message() const;
  // The direct causes: one for a wrap, several for a join, none otherwise.
  const std::vector<Error>& Causes() const;
  // The single wrapped cause, or no error.
  Error Unwrap() const;

  // True when this error or any error in its chain is `target` itself
  // (same identity, not merely the same text).
  bool Is(const Error& target) const;

  // The first payload of type T found in the chain, or nullptr.
  template <class T>
  const T* As() const {
    if (!node_) return nullptr;
    if (const T* p = std::any_cast<T>(&node_->payload)) return p;
    for (const Error& c : node_->causes)
      if (const T* p = c.As<T>()) return p;
    return nullptr;
  }

  bool SameIdentity(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string message;
    std::vector<Error> causes;
    std::any payload;
  };
  std::shared_ptr<Node> node_;
};

// Convenience: prefix + cause.message(), with the cause kept ("prefix%w").
Error Wrap(std::string_view prefix, Error cause);

// An operating-system failure with its errno.
struct OsError {
  int code = 0;
};
// "<op> <path>: <strerror>" when path is given, "<op>: <strerror>" otherwise.
Error Errno(int code, std::string_view op, std::string_view path = {});
// The errno carried anywhere in the chain, or 0.
int ErrnoOf(const Error& err);

}  // namespace base
