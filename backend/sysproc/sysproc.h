// Child commands bound to a time limit: an argument vector, an environment,
// a working directory and credentials; standard output and error each to a
// sink or /dev/null, standard input on /dev/null or a descriptor. The command runs in a process
// group of its own that is killed when the limit expires or the command ends, and it is always
// reaped.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace sysproc {

enum class FailureKind {
  kStart,   // could not start: the program, directory or credentials failed
  kExit,    // ran and exited with a non-zero status
  kKilled,  // killed: at the time limit (the error is also the context's) or by a signal
};

// The payload of every failure of Run, found with err.As<RunFailure>().
struct RunFailure {
  FailureKind kind = FailureKind::kStart;
  int exit_status = 0;  // kExit
  int signal = 0;       // kKilled by a signal
};

// The kind of a failure of Run anywhere in `err`'s chain, or nullopt.
std::optional<FailureKind> KindOf(const base::Error& err);

// Receives standard output as it arrives. A sink never fails, so that the
// child is never stopped by a failed write.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void Write(std::string_view data) = 0;
};

// Keeps at most `limit` bytes (everything when there is no limit); bytes
// beyond it are dropped and mark the capture truncated.
class Capture final : public Writer {
 public:
  explicit Capture(std::optional<std::size_t> limit = std::nullopt) : limit_(limit) {}
  void Write(std::string_view data) override;
  const std::string& Data() const { return data_; }
  bool Truncated() const { return truncated_; }

 private:
  std::optional<std::size_t> limit_;
  std::string data_;
  bool truncated_ = false;
};

struct Credentials {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // the complete supplementary list
};

struct Command {
  std::shared_ptr<base::Context> ctx;
  std::string path;                             // run as is, never searched for
  std::vector<std::string> args;                // after the program name
  std::optional<std::vector<std::string>> env;  // unset: this process's environment
  std::string dir;                              // empty: this process's directory
  std::optional<Credentials> credentials;       // unset: this process's
  Writer* stdout_sink = nullptr;                // null: /dev/null; must outlive Run
  Writer* stderr_sink = nullptr;                // null: /dev/null; must outlive Run
  // Standard input: a readable descriptor of the caller's (a pipe or a memory
  // file, so that secrets stay off the command line); negative: /dev/null.
  int stdin_fd = -1;

  // Runs the command to its end and waits for it; no error on exit status 0.
  base::Error Run() const;
};

// A command that is killed when `ctx` ends.
Command CommandContext(std::shared_ptr<base::Context> ctx, std::string path,
                       std::vector<std::string> args);

}  // namespace sysproc
