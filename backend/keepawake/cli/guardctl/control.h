// The private control socket of a running `hold`: the lease belongs to the
// hold's process, so other terminals of the same user extend, end and read
// it through that process. The socket lives in the user's runtime directory
// (owned by the user, mode 0700, opened without following links), has mode
// 0600, and serves only peers of the hold's own user. One request per
// connection: one JSON object on one line, at most kMaxRequest bytes; the
// answer is one reply object on one line. A "join" request of another hold
// of the user keeps its connection open: the serving hold pushes a status
// line to it after every change, and the joined hold leaves by closing it.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fd.h"

namespace keepawake::guardctl::control {

using Json = nlohmann::json;

inline constexpr std::size_t kMaxRequest = 4096;
inline constexpr const char* kSocketName = "guardctl.sock";

// The user's runtime directory: $XDG_RUNTIME_DIR, else /run/user/UID. An
// invalid descriptor and `error` when it is missing or not the user's own
// private directory.
base::UniqueFd RuntimeDir(std::string& error);

// A request as the hold accepts it: {"method":"status"|"end"},
// {"method":"extend","seconds":N} with N from 60 to 604800, or
// {"method":"join","seconds":N} with N 0 (while the joined hold runs) or
// from 60 to 604800 and optionally "why" and "command" texts of at most 200
// bytes; nothing else.
bool ValidRequest(const Json& request);

class Server {
 public:
  // Listens in the runtime directory. Nothing and `error` when the directory
  // cannot be used or another hold of the user already listens.
  static std::unique_ptr<Server> Open(std::string& error);
  ~Server();  // removes the socket when it is still this one's
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The descriptors to poll for; Serve takes the poll's results for them
  // (starting at `first`) and answers every complete request with `handle`.
  // A join is handed over with "member" (its number) and "pid" (the peer's
  // process) added; a reply with an empty error admits it as a member.
  void Watch(std::vector<pollfd>& fds) const;
  void Serve(const std::vector<pollfd>& fds, std::size_t first,
             const std::function<Json(const Json&)>& handle);
  std::string Path() const;

  // One line to every member; a member that cannot take it is dropped.
  void Push(const Json& line);
  // The members whose connection closed since the last call.
  std::vector<int> Left();
  std::size_t Members() const { return members_.size(); }
  // Closes every member's connection: the lease is over for all.
  void DropMembers();

 private:
  struct Client {
    base::UniqueFd fd;
    std::string request;
    std::chrono::steady_clock::time_point deadline;
  };
  Server(base::UniqueFd dir, base::UniqueFd listener, ino_t ino, dev_t dev, std::string shown);
  struct Member {
    int id;
    base::UniqueFd fd;
  };
  void Accept();
  // False when the client is done with (answered, dropped or a member now).
  bool Read(Client& client, const std::function<Json(const Json&)>& handle);

  base::UniqueFd dir_, listener_;
  std::vector<Member> members_;
  std::vector<int> left_;
  int next_member_ = 1;
  ino_t ino_;
  dev_t dev_;
  std::string shown_;  // the socket's path as people know it
  std::vector<Client> clients_;
};

// Sends `request` to the user's running hold. Its reply; nothing without
// `error` when no hold runs; nothing with `error` when it cannot be asked.
std::optional<Json> Ask(const Json& request, std::string& error);

// A hold joined to the user's running hold: the open connection and the
// first answer.
struct Joined {
  base::UniqueFd fd;
  Json reply;
};
std::optional<Joined> Join(const Json& request, std::string& error);

// Adds the complete lines pushed on a member's connection since the last
// call to `lines`, in order; false once the connection closed.
bool ReadPushed(int fd, std::string& buffer, std::vector<Json>& lines);

}  // namespace keepawake::guardctl::control
