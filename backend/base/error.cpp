#include "base/error.h"

#include <cstring>

namespace base {

namespace {
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

Error Error::New(std::string message) {
  Error e;
  e.node_ = std::make_shared<Node>();
  e.node_->message = std::move(message);
  return e;
}

Error Error::Wrapped(std::string message, Error cause) {
  Error e = New(std::move(message));
  if (!cause.Ok()) e.node_->causes.push_back(std::move(cause));
  return e;
}

Error Error::Join(std::vector<Error> causes) {
  std::vector<Error> kept;
  std::string message;
  for (Error& c : causes) {
    if (c.Ok()) continue;
    if (!kept.empty()) message += '\n';
    message += c.Message();
    kept.push_back(std::move(c));
  }
  if (kept.empty()) return {};
  Error e = New(std::move(message));
  e.node_->causes = std::move(kept);
  return e;
}

const std::string& Error::Message() const { return node_ ? node_->message : kEmpty; }

const std::vector<Error>& Error::Causes() const { return node_ ? node_->causes : kNoCauses; }

Error Error::Unwrap() const {
  if (!node_ || node_->causes.size() != 1) return {};
  return node_->causes.front();
}

bool Error::Is(const Error& target) const {
  if (!node_ || !target.node_) return false;
  if (node_ == target.node_) return true;
  for (const Error& c : node_->causes)
    if (c.Is(target)) return true;
  return false;
}

Error Wrap(std::string_view prefix, Error cause) {
  std::string message(prefix);
  message += cause.Message();
  return Error::Wrapped(std::move(message), std::move(cause));
}

Error Errno(int code, std::string_view op, std::string_view path) {
  std::string message(op);
  if (!path.empty()) {
    message += ' ';
    message += path;
  }
  message += ": ";
  message += std::strerror(code);
  return Error::WithPayload(std::move(message), OsError{code});
}

int ErrnoOf(const Error& err) {
  const OsError* os = err.As<OsError>();
  return os ? os->code : 0;
}

}  // namespace base
