#include "platform/ipc/errors.h"

#include <cerrno>
#include <string>

namespace ipc {

namespace {
const base::Error& Fixed(const char* text) {
  // Callers keep the reference for the life of the process.
  return *new base::Error(base::Error::New(text));
}
}  // namespace

const base::Error& ErrCanceled() {
  static const base::Error& err = Fixed("connection canceled");
  return err;
}
const base::Error& ErrPeerGone() {
  static const base::Error& err = Fixed("peer closed the connection");
  return err;
}
const base::Error& ErrInvalidFrame() {
  static const base::Error& err = Fixed("invalid frame");
  return err;
}
const base::Error& ErrPeerRefused() {
  static const base::Error& err = Fixed("peer refused");
  return err;
}
const base::Error& ErrPeerNotReading() {
  static const base::Error& err = Fixed("peer is not reading");
  return err;
}
const base::Error& ErrUnavailable() {
  static const base::Error& err = Fixed("service unavailable");
  return err;
}

const base::Error& ErrShortOfResources() {
  static const base::Error& err = Fixed("service short of resources");
  return err;
}

bool IsShortOfResources(const base::Error& err) {
  const int code = base::ErrnoOf(err);
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

base::Error Tagged(const base::Error& identity, std::string_view detail, base::Error cause) {
  std::string message = identity.Message();
  if (!detail.empty()) {
    message += ": ";
    message += detail;
  }
  return base::Error::Wrapped(
      std::move(message), !cause.Ok() ? base::Error::Join({identity, std::move(cause)}) : identity);
}

}  // namespace ipc
