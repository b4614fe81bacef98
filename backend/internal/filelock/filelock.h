// Ownership of a directory through an advisory whole-file lock (flock) on a
// lock file inside it. The system drops the lock when the holder exits or
// crashes; the lock file itself stays and is reused.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace filelock {

// "filelock is held"; recognised through any wrapping with base::Error::Is.
const base::Error& ErrHeld();

// A held lock. Released by Close or, at the latest, on destruction.
// A default-constructed Lock is absent: Close succeeds and does nothing.
class Lock {
 public:
  Lock();
  Lock(Lock&&) noexcept;
  Lock& operator=(Lock&&) noexcept;
  ~Lock();

  // Unlocks and closes the file once; later and concurrent calls succeed
  // without doing anything.
  base::Error Close();
  // The canonical directory that holds the lock file ("" when absent).
  const std::string& Directory() const;

 private:
  struct State;
  explicit Lock(std::unique_ptr<State> state);
  friend base::Result<Lock> acquire(const std::shared_ptr<base::Context>&, const std::string&, bool,
                                    bool);
  std::unique_ptr<State> state_;
};

// Exclusive lock on the absolute lock-file path, retrying every 5 ms until
// it is free or the context ends.
base::Result<Lock> Acquire(const std::shared_ptr<base::Context>& ctx, const std::string& path);
// The general form: `wait` retries while held, `shared` asks for LOCK_SH.
base::Result<Lock> acquire(const std::shared_ptr<base::Context>& ctx, const std::string& path,
                           bool wait, bool shared);

// The absolute, cleaned path of an existing directory with every symbolic
// link resolved.
base::Result<std::string> CanonicalDirectory(const std::string& path);
// The canonical directory of `path` joined with its last element (which is
// not resolved).
base::Result<std::string> canonicalLockPath(const std::string& path);

}  // namespace filelock
