/*
 * Carries requests between guardctl processes of one user over a Unix socket in the runtime
 * directory. On the serving side Open claims the socket name, then the caller repeats Watch, poll
 * and Serve; Serve reads clients through Read, which passes valid requests to the caller's handler
 * and turns an accepted join into a member that Push writes to later. On the asking side Ask and
 * Join go through Reach, send one line and wait for one line back, and a joined caller then drains
 * its connection with ReadPushed. Both sides check the directory with RuntimeDir and the peer's
 * uid with PeerUid.
 */
#include "keepawake/cli/guardctl/control.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "keepawake/client/json.h"
#include "keepawake/protocol/records.h"

namespace keepawake::guardctl::control {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kClientTime = std::chrono::seconds(2);  // to send a request
// Counts connections whose request is still being read; a joined member has moved to members_ and
// takes no slot here.
constexpr std::size_t kMaxClients = 8;
constexpr int kReplyWaitMs = 30000;  // the hold may itself wait 10 s on the daemon
constexpr std::size_t kMaxReply = 1 << 20;

// The socket inside the opened directory, so that no link on the way is
// followed after the directory was checked.
sockaddr_un Address(int dir) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The kernel resolves /proc/self/fd/N to the directory already open, so dir must stay open until
  // bind or connect has run. The path also fits however long the real one is: with dir 5 it is
  // /proc/self/fd/5/guardctl.sock, 29 characters.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d/%s", dir, kSocketName);
  return addr;
}

bool Connect(int sock, int dir) {
  sockaddr_un addr = Address(dir);
  return ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

std::optional<uid_t> PeerUid(int sock) {
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel records these credentials itself, so the peer cannot choose what is reported.
  if (::getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

std::string RuntimePath(std::string& origin) {
  const char* env = std::getenv("XDG_RUNTIME_DIR");
  // An empty variable counts as unset, so the result is never an empty string; RuntimeDir relies
  // on that when it looks at path[0].
  if (env && *env) {
    origin = "XDG_RUNTIME_DIR";
    return env;
  }
  origin = "the runtime directory";
  return "/run/user/" + std::to_string(::getuid());
}

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process. Errors are not reported; an asking side finds out when no reply line
    // arrives.
    ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

base::UniqueFd RuntimeDir(std::string& error) {
  std::string origin;
  const std::string path = RuntimePath(origin);
  base::UniqueFd dir;
  // A relative path is not opened at all, which leaves dir invalid and ends in the same error as a
  // missing directory.
  if (path[0] == '/')
    dir = base::UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // The checks run on the open descriptor, so the directory that was checked is the one used later
  // even if the path is renamed. Any group or other bit refuses it: 0700 & 077 is 0 and passes,
  // 0750 & 077 is 050 and does not.
  if (!dir.Valid() || ::fstat(dir.Get(), &st) != 0 || st.st_uid != ::getuid() ||
      (st.st_mode & 077) != 0) {
    error = origin + " " + path +
            " is not a private directory of yours; set XDG_RUNTIME_DIR to a directory you own "
            "with mode 0700";
    return {};
  }
  return dir;
}

bool ValidRequest(const Json& request) {
  if (!request.is_object()) return false;
  const auto method = request.find("method");
  if (method == request.end() || !method->is_string()) return false;
  const std::string name = *method;
  if (name == "status" || name == "end") return request.size() == 1;
  if (name != "extend" && name != "join") return false;
  // Counts the keys that are allowed and present, starting with method and seconds. The size
  // comparison below then refuses any unknown key: a join with why has known 3, and one more key
  // makes the size 4.
  std::size_t known = 2;
  if (name == "join") {
    for (const char* key : {"why", "command"}) {
      const auto text = request.find(key);
      if (text == request.end()) continue;
      if (!text->is_string() || text->get_ref<const std::string&>().size() > 200) return false;
      ++known;
    }
  }
  if (request.size() != known) return false;
  const auto seconds = request.find("seconds");
  if (seconds == request.end() || !seconds->is_number_integer()) return false;
  // An unsigned value beyond the signed range turns negative here, as 18446744073709551615 becomes
  // -1, and so fails the range check. A fraction such as 60.0 was already refused as not an
  // integer.
  const std::int64_t n = *seconds;
  if (name == "join" && n == 0) return true;
  return n >= keepawake::kMinLeaseSeconds && n <= keepawake::kMaxLeaseSeconds;
}

std::unique_ptr<Server> Server::Open(std::string& error) {
  base::UniqueFd dir = RuntimeDir(error);
  if (!dir.Valid()) return nullptr;
  std::string origin;
  const std::string shown = RuntimePath(origin) + "/" + kSocketName;
  struct stat st {};
  if (::fstatat(dir.Get(), kSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = shown + " is in the way and is not a socket; remove it";
      return nullptr;
    }
    // A socket file outlives the process that bound it, so only a successful connect shows a live
    // hold. That hold sees the probe as a connection that ends without a request.
    base::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.Valid() && Connect(probe.Get(), dir.Get())) {
      error = "another guardctl hold of yours is running; use guardctl extend or end";
      return nullptr;
    }
    ::unlinkat(dir.Get(), kSocketName, 0);  // left behind by a hold that died
  }
  // Accept loops until accept4 fails, so a blocking listener would stall the hold's whole loop
  // there.
  base::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_un addr = Address(dir.Get());
  // Created with mode 0600; the directory is private anyway.
  const mode_t old = ::umask(0177);
  // The socket file gets its mode from the umask during bind: 0777 without 0177 is 0600. The umask
  // belongs to the whole process, hence the restore right afterwards, whether bind worked or not.
  const bool bound =
      sock.Valid() && ::bind(sock.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const int bind_errno = errno;
  ::umask(old);
  // This fstatat records the inode and device of the new socket, by which the destructor later
  // recognises it.
  if (!bound || ::listen(sock.Get(), 8) != 0 ||
      ::fstatat(dir.Get(), kSocketName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // The name can be in use here although it was free above, when another hold binds it between
    // the check and this bind.
    error = bind_errno == EADDRINUSE
                ? "another guardctl hold of yours is running; use guardctl extend or end"
                : "cannot listen on " + shown + ": " + std::strerror(bind_errno);
    return nullptr;
  }
  return std::unique_ptr<Server>(
      new Server(std::move(dir), std::move(sock), st.st_ino, st.st_dev, shown));
}

Server::Server(base::UniqueFd dir, base::UniqueFd listener, ino_t ino, dev_t dev, std::string shown)
    : dir_(std::move(dir)),
      listener_(std::move(listener)),
      ino_(ino),
      dev_(dev),
      shown_(std::move(shown)) {}

Server::~Server() {
  // The name may by now belong to another hold's socket, and removing that would make the other
  // hold unreachable. So the file goes only if inode and device still match those noted in Open.
  struct stat st {};
  if (::fstatat(dir_.Get(), kSocketName, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_ino == ino_ &&
      st.st_dev == dev_)
    ::unlinkat(dir_.Get(), kSocketName, 0);
}

std::string Server::Path() const { return shown_; }

void Server::Watch(std::vector<pollfd>& fds) const {
  // Serve finds its results by this order: listener, clients, members. With first 2, one client
  // and two members, the listener is at 2, the client at 3 and the members at 4 and 5.
  fds.push_back({listener_.Get(), POLLIN, 0});
  for (const Client& c : clients_) fds.push_back({c.fd.Get(), POLLIN, 0});
  for (const Member& m : members_) fds.push_back({m.fd.Get(), POLLIN, 0});
}

void Server::Serve(const std::vector<pollfd>& fds, std::size_t first,
                   const std::function<Json(const Json&)>& handle) {
  // Both counts are taken before anything changes, since they must match the lists as Watch saw
  // them. A Push that drops a member between Watch and Serve would shift the positions of the
  // members after it.
  const std::size_t known = clients_.size(), members = members_.size();
  const bool incoming = first < fds.size() && (fds[first].revents & POLLIN);
  // A member says nothing after joining: anything readable is its leaving.
  std::vector<Member> staying;
  for (std::size_t i = 0; i < members; ++i) {
    const std::size_t at = first + 1 + known + i;
    if (at < fds.size() && fds[at].revents != 0)
      left_.push_back(members_[i].id);
    else
      staying.push_back(std::move(members_[i]));
  }
  // Put back before any client is read, because Read appends newly joined members to members_.
  members_ = std::move(staying);
  std::vector<Client> kept;
  const auto now = Clock::now();
  for (std::size_t i = 0; i < known; ++i) {
    Client& c = clients_[i];
    const std::size_t at = first + 1 + i;
    const bool ready = at < fds.size() && fds[at].revents != 0;
    // A client with something to read is read whatever its deadline; a silent one stays until the
    // deadline passes. One that is not kept has its connection closed when clients_ is replaced.
    if (ready ? Read(c, handle) : now < c.deadline) kept.push_back(std::move(c));
  }
  clients_ = std::move(kept);
  // Comes last because a new client has no entry in fds yet, and because clients finished in this
  // round have freed their slots by now.
  if (incoming) Accept();
}

void Server::Push(const Json& line) {
  // dump escapes line breaks inside strings, so the one added here is the only one and marks the
  // end of the record. A partly sent line drops the member too, as the next line would otherwise
  // be glued to the fragment.
  const std::string text = line.dump() + "\n";
  std::vector<Member> kept;
  for (Member& m : members_) {
    // Status lines are small; a member whose buffer is full is not reading.
    if (::send(m.fd.Get(), text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
        static_cast<ssize_t>(text.size()))
      kept.push_back(std::move(m));
    else
      left_.push_back(m.id);
  }
  members_ = std::move(kept);
}

// Emptied by the exchange, so each number is reported once, whether the member hung up or a Push
// to it failed.
std::vector<int> Server::Left() { return std::exchange(left_, {}); }

// The numbers do not go to left_, so Left will not report these members.
void Server::DropMembers() { members_.clear(); }

void Server::Accept() {
  for (;;) {
    base::UniqueFd fd(::accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.Valid()) return;
    // Only the hold's own user; the socket's mode keeps others out already,
    // but root and a shared runtime directory would not be.
    const auto uid = PeerUid(fd.Get());
    // A refused connection is closed as fd leaves scope, and the peer sees the end of the stream
    // without a reply.
    if (!uid || *uid != ::getuid() || clients_.size() >= kMaxClients) continue;
    clients_.push_back({std::move(fd), {}, Clock::now() + kClientTime});
  }
}

bool Server::Read(Client& c, const std::function<Json(const Json&)>& handle) {
  char buf[1024];
  bool ended = false;
  for (;;) {
    ssize_t n = ::read(c.fd.Get(), buf, sizeof buf);
    if (n > 0) {
      c.request.append(buf, static_cast<std::size_t>(n));
      // One byte above the limit leaves room for the newline after a full request of 4096 bytes.
      // Stopping here bounds the buffer at 4097 + 1024 bytes however much the peer sends.
      if (c.request.size() > kMaxRequest + 1) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    ended = true;  // end of stream or an error
    break;
  }
  const std::size_t nl = c.request.find('\n');
  // Waits for another round only while the line can still become valid: 4096 bytes without a
  // newline wait, 4097 are answered as too large.
  if (nl == std::string::npos && !ended && c.request.size() <= kMaxRequest) return true;
  Json reply;
  // Without a newline nl is npos and the whole text is taken, so a client may also end its request
  // by closing its sending side. Bytes after the first newline are ignored.
  const std::string text = c.request.substr(0, nl);
  if (text.size() > kMaxRequest) {
    reply = {{"error", "request-too-large"}, {"status", Json::object()}};
  } else {
    // Bad JSON gives a discarded value instead of an exception; ValidRequest refuses it because it
    // is not an object.
    Json request = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    const bool valid = ValidRequest(request);
    const bool join = valid && request["method"] == "join";
    int id = 0;
    if (join) {
      ucred cred{};
      socklen_t len = sizeof cred;
      ::getsockopt(c.fd.Get(), SOL_SOCKET, SO_PEERCRED, &cred, &len);
      // Taken even if handle then refuses the join, so numbers can have gaps but are not given to
      // a second member.
      id = next_member_++;
      // Added only after ValidRequest, which refuses unknown keys; a client therefore cannot
      // supply its own member or pid.
      request["member"] = id;
      request["pid"] = cred.pid;
    }
    reply =
        valid ? handle(request) : Json{{"error", "invalid-request"}, {"status", Json::object()}};
    // The reply is written before the connection enters members_, so it is the first line the
    // joined hold reads, ahead of any pushed status.
    if (join && client::ReplyOf(reply).Error.empty()) {
      WriteAll(c.fd.Get(), reply.dump() + "\n");
      members_.push_back({id, std::move(c.fd)});
      return false;
    }
  }
  WriteAll(c.fd.Get(), reply.dump() + "\n");
  return false;
}

namespace {

// A connection to the user's running hold, checked to be served by the user.
base::UniqueFd Reach(std::string& error) {
  // error is written on failure but never cleared, and callers tell "no hold" from "cannot ask" by
  // it, so it has to be empty on entry.
  base::UniqueFd dir = RuntimeDir(error);
  if (!dir.Valid()) return {};
  base::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.Valid()) {
    error = std::string("cannot reach your running hold: ") + std::strerror(errno);
    return {};
  }
  struct stat st {};
  if (::fstatat(dir.Get(), kSocketName, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode))
    return {};  // no hold
  if (!Connect(sock.Get(), dir.Get())) {
    // Refused means the socket file has no listener any more; ENOENT means it vanished after the
    // check above.
    if (errno == ECONNREFUSED || errno == ENOENT) return {};  // a hold that died
    error = std::string("cannot reach your running hold: ") + std::strerror(errno);
    return {};
  }
  // Checked before anything is sent, so a request's why and command texts do not reach another
  // user's process.
  const auto uid = PeerUid(sock.Get());
  if (!uid || *uid != ::getuid()) {
    error = "the control socket in your runtime directory is not served by a hold of yours";
    return {};
  }
  return sock;
}

// The first line that arrives on `fd`, within the reply's time.
Json FirstLine(int fd, std::string& rest) {
  std::string text;
  char buf[4096];
  // The wait of 30 seconds applies to each poll, not to the whole reply. Timeout, close and error
  // all just end the loop; the parse then yields a discarded value for empty or cut-off text,
  // which callers detect with is_object.
  while (text.size() <= kMaxReply && text.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, kReplyWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t nl = text.find('\n');
  rest = nl == std::string::npos ? "" : text.substr(nl + 1);
  return Json::parse(text.substr(0, nl), nullptr, false);
}

}  // namespace

std::optional<Joined> Join(const Json& request, std::string& error) {
  base::UniqueFd sock = Reach(error);
  if (!sock.Valid()) return std::nullopt;
  // The sending side stays open, unlike in Ask, because the serving hold takes the end of the
  // stream on a member's connection as its leaving.
  WriteAll(sock.Get(), request.dump() + "\n");
  std::string rest;
  Json reply = FirstLine(sock.Get(), rest);
  if (!reply.is_object()) {
    error = "your running hold did not answer";
    return std::nullopt;
  }
  // A refusal is an object as well and is returned the same way, so the caller has to look at the
  // reply's error.
  return Joined{std::move(sock), std::move(reply)};
}

bool ReadPushed(int fd, std::string& buffer, std::vector<Json>& lines) {
  char buf[4096];
  bool open = true;
  for (;;) {
    // Does not wait: the loop takes what has arrived and stops when the socket is empty. An
    // unfinished line stays in buffer, so the caller must pass the same buffer each time.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      buffer.append(buf, static_cast<std::size_t>(n));
      if (buffer.size() > kMaxReply) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Closed: the serving hold ended the lease or is gone.
    open = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    break;
  }
  // Runs even when the connection has closed, so the last lines before the end are still
  // delivered. A buffer holding one full line and half of another yields one entry and keeps the
  // half.
  for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
    Json line = Json::parse(buffer.substr(0, nl), nullptr, false);
    buffer.erase(0, nl + 1);
    if (line.is_object()) lines.push_back(std::move(line));
  }
  return open;
}

std::optional<Json> Ask(const Json& request, std::string& error) {
  base::UniqueFd sock = Reach(error);
  if (!sock.Valid()) return std::nullopt;
  // The half-close that follows tells the serving hold that no more will come, while the reply can
  // still arrive.
  WriteAll(sock.Get(), request.dump() + "\n");
  ::shutdown(sock.Get(), SHUT_WR);
  std::string rest;
  Json reply = FirstLine(sock.Get(), rest);
  if (!reply.is_object()) {
    error = "your running hold did not answer";
    return std::nullopt;
  }
  return reply;
}

}  // namespace keepawake::guardctl::control
