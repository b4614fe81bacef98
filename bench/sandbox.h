// The sandboxed daemon as the bench programs drive it: its sandbox's files,
// the requests they send, and root's rights on one thread while the rest of
// the program runs as `nobody` (the daemon answers no root client).
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bench/bench_util.h"

namespace bench {

// Inline, so that they are made before any constant of a program that
// builds on them.
inline const std::string kSandbox = GUARD_BENCH_SANDBOX;
// The ".pre" service's socket.
inline const std::string kPre = kSandbox + "/run/com.korvan.quor.keepawake.pre";
inline const std::string kStatus = R"({"method":"status"})";

// The root thread of the program, set by main.
extern RootThread* root;

// `f` with root's rights.
template <class F>
auto AsRoot(F f) -> decltype(f()) {
  if constexpr (std::is_void_v<decltype(f())>) {
    root->Run(f);
  } else {
    std::optional<decltype(f())> out;
    root->Run([&] { out = f(); });
    return std::move(*out);
  }
}

// A fresh sandbox: a desktop on mains power, lid open, and `shared` (under
// the sandbox) writable by the programs that run as nobody.
void ResetSandbox(const std::string& shared);
void SetLid(const std::string& state);

std::string StartRequest(const std::vector<std::string>& apps = {}, int seconds = 600);
std::string ExtendRequest(const std::string& session, int seconds);
std::string EndRequest(const std::string& session);
// The session id of a start's reply; empty (and the reply on standard
// error) when there is none.
std::string Session(const std::optional<std::string>& reply);

}  // namespace bench
