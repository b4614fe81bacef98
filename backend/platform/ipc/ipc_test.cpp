#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/child_process.h"
#include "platform/ipc/connection.h"
#include "platform/ipc/errors.h"
#include "platform/ipc/listener.h"
#include "platform/queue/semaphore.h"

namespace ipc {
namespace {

using namespace std::chrono_literals;
using base::testing::ChildProcess;
using base::testing::SpawnOptions;
using platform::Queue;
using platform::Semaphore;

constexpr auto kPatience = 10s;
constexpr uid_t kNobody = 65534;

int ExitCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Message Msg(const std::string& key, const std::string& value) {
  Message m;
  m.Set(key, value);
  return m;
}

// A service directory inside a fresh directory that every user can enter.
class Ipc : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ipc-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    dir_ = root_ + "/svc";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  static ChildProcess Peer(std::vector<std::string> args, const SpawnOptions& opts = {}) {
    args.insert(args.begin(), IPC_TEST_PEER);
    return ChildProcess::Spawn(args, opts);
  }
  // Until the peer's service is up.
  void WaitForService(const std::string& name) {
    auto until = std::chrono::steady_clock::now() + kPatience;
    const std::string path = dir_ + "/" + name;
    for (;;) {
      base::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM, 0));
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.data(), path.size());
      if (::connect(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "no service " << name;
      std::this_thread::sleep_for(5ms);
    }
  }
  static void RequireRoot() {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as nobody";
  }

  std::string root_, dir_;
};

struct ServerOptions {
  bool answer = true;
  PeerCheck check;
  // The server queue on the I/O thread, as the daemon's: events are
  // delivered there as they are read.
  bool on_io_thread = false;
};
ServerOptions Unanswering() {
  ServerOptions o;
  o.answer = false;
  return o;
}
ServerOptions Checking(PeerCheck check) {
  ServerOptions o;
  o.check = std::move(check);
  return o;
}
SpawnOptions AsNobody() {
  SpawnOptions o;
  o.user = kNobody;
  return o;
}

// A service in the test process that records what its connections see.
class Server {
 public:
  using Options = ServerOptions;
  Server(const std::string& dir, const std::string& name, Options opts = {})
      : queue_(opts.on_io_thread ? CreateIoQueue("test.server") : Queue::Create("test.server")),
        opts_(std::move(opts)) {
    auto l = ipc::Listener::Listen(
        dir, name, queue_,
        [this](const std::shared_ptr<Connection>& c, const PeerCredentials& p) { Accept(c, p); });
    if (!l.Ok()) throw std::runtime_error(l.Error().Message());
    listener_ = *l;
  }
  ~Server() {
    listener_->Cancel();
    queue_->Sync([&] { conns_.clear(); });
  }

  PeerCredentials WaitAccepted() {
    EXPECT_TRUE(accepted_.WaitFor(kPatience));
    std::lock_guard<std::mutex> lock(mu_);
    return peers_.empty() ? PeerCredentials{} : peers_.back();
  }
  base::Error WaitError() {
    EXPECT_TRUE(ended_.WaitFor(kPatience));
    std::lock_guard<std::mutex> lock(mu_);
    return errors_.empty() ? base::Error{} : errors_.back();
  }
  std::vector<std::string> Received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
  }
  std::vector<std::string> ReplyErrors() {
    std::lock_guard<std::mutex> lock(mu_);
    return reply_errors_;
  }
  std::shared_ptr<Connection> Latest() {
    std::shared_ptr<Connection> c;
    queue_->Sync([&] { c = conns_.empty() ? nullptr : conns_.back(); });
    return c;
  }
  ipc::Listener& Listener() { return *listener_; }

 private:
  void Accept(const std::shared_ptr<Connection>& conn, const PeerCredentials& peer) {
    conns_.push_back(conn);
    {
      std::lock_guard<std::mutex> lock(mu_);
      peers_.push_back(peer);
    }
    ConnectionOptions o;
    o.queue = queue_;
    o.peer_check = opts_.check;
    o.on_message = [this](const Message& m) { Record("message:" + m.Pairs().begin()->first); };
    o.on_request = [this](const Message& m, const Replier& r) {
      const std::string* text = m.Find("request");
      Record("request:" + (text ? *text : std::string("?")));
      if (!opts_.answer) {
        held_.push_back(r);
        return;
      }
      Message reply = Msg("echo", text ? *text : "");
      base::Error first = r.Send(reply), second = r.Send(reply);
      std::lock_guard<std::mutex> lock(mu_);
      reply_errors_.push_back(first.Message() + "|" + second.Message());
    };
    o.on_error = [this](const base::Error& err) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        errors_.push_back(err);
      }
      ended_.Signal();
    };
    EXPECT_TRUE(conn->Activate(std::move(o)).Ok());
    accepted_.Signal();
  }
  void Record(std::string what) {
    std::lock_guard<std::mutex> lock(mu_);
    received_.push_back(std::move(what));
  }

  std::shared_ptr<Queue> queue_;
  Options opts_;
  std::shared_ptr<ipc::Listener> listener_;
  std::vector<std::shared_ptr<Connection>> conns_;  // on queue_
  std::vector<Replier> held_;                       // on queue_
  Semaphore accepted_, ended_;
  std::mutex mu_;
  std::vector<PeerCredentials> peers_;
  std::vector<base::Error> errors_;
  std::vector<std::string> received_;
  std::vector<std::string> reply_errors_;
};

// A client in the test process; counts every callback.
struct Client {
  explicit Client(PeerCheck check = {}) {
    opts.queue = Queue::Create("test.client");
    opts.peer_check = std::move(check);
    opts.on_error = [this](const base::Error& err) {
      error = err;
      errors.fetch_add(1);
      ended.Signal();
    };
  }
  // Sends a request; the reply (or error) arrives in `replies`.
  void Request(Connection& c, const std::string& text) {
    ASSERT_TRUE(c.SendWithReply(Msg("request", text), [this](base::Result<Message> r) {
                   std::lock_guard<std::mutex> lock(mu);
                   replies.push_back(std::move(r));
                   replied.Signal();
                 }).Ok());
  }
  base::Result<Message> WaitReply(std::size_t index) {
    EXPECT_TRUE(replied.WaitFor(kPatience));
    std::lock_guard<std::mutex> lock(mu);
    if (index >= replies.size()) return base::Error::New("no reply");
    return replies[index];
  }
  std::size_t ReplyCount() {
    std::lock_guard<std::mutex> lock(mu);
    return replies.size();
  }

  ConnectionOptions opts;
  base::Error error;  // on the client queue until `ended`
  std::atomic<int> errors{0};
  Semaphore ended, replied;
  std::mutex mu;
  std::vector<base::Result<Message>> replies;
};

TEST_F(Ipc, ServesAClientProcessOfAnotherUser) {
  RequireRoot();
  Server server(dir_, "svc");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::lstat(server.Listener().Path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0666u);

  ChildProcess child = Peer({"request", dir_, "svc", "hi"}, AsNobody());
  const pid_t pid = child.Pid();
  PeerCredentials peer = server.WaitAccepted();
  EXPECT_EQ(peer.uid, kNobody);
  EXPECT_EQ(peer.gid, kNobody);
  EXPECT_EQ(peer.pid, pid);
  EXPECT_EQ(ExitCode(child.Wait()), 0);
  EXPECT_TRUE(server.WaitError().Is(ErrPeerGone()));
  EXPECT_EQ(server.Received(), (std::vector<std::string>{"message:hello", "request:hi"}));
  EXPECT_EQ(server.ReplyErrors(), std::vector<std::string>{"|reply already sent"});
  EXPECT_FALSE(peer.StillRunning());  // reaped: its id may now name another process
}

TEST_F(Ipc, ProtocolViolationsInvalidateTheConnection) {
  Server server(dir_, "svc", Unanswering());
  struct Case {
    const char* name;
    const char* hex;
  };
  const Case cases[] = {
      {"malformed frame",
       "0000000b"
       "07"
       "0000000000000000"
       "0000"},
      {"repeated key",
       "0000001a"
       "01"
       "0000000000000000"
       "0002"
       "0001"
       "61"
       "00000000"
       "0001"
       "61"
       "00000001"
       "7a"},
      {"length over the limit", "00200001"},
      {"reply to an unknown id",
       "0000000b"
       "03"
       "0000000000000007"
       "0000"},
      {"request id reused",
       "00000018"
       "02"
       "0000000000000001"
       "0001"
       "0007"
       "72657175657374"
       "00000000"
       "0000000b"
       "02"
       "0000000000000001"
       "0000"},
  };
  for (const Case& c : cases) {
    ChildProcess child = Peer({"raw", server.Listener().Path(), c.hex});
    base::Error err = server.WaitError();
    EXPECT_TRUE(err.Is(ErrInvalidFrame())) << c.name << ": " << err.Message();
    EXPECT_EQ(ExitCode(child.Wait()), 0) << c.name << ": the peer was not cut off";
  }
  // Only the first request of the last case got through.
  EXPECT_EQ(server.Received(), std::vector<std::string>{"request:"});
}

TEST_F(Ipc, HalfAFrameFromOneClientDoesNotHoldUpAnother) {
  Server server(dir_, "svc");
  ChildProcess stalled = Peer({"half", server.Listener().Path()});
  server.WaitAccepted();
  ChildProcess other = Peer({"request", dir_, "svc", "served"});
  EXPECT_EQ(ExitCode(other.Wait()), 0);
  EXPECT_EQ(server.Received(), (std::vector<std::string>{"message:hello", "request:served"}));
}

TEST_F(Ipc, AClientThatDoesNotReadIsCutOff) {
  Server server(dir_, "svc");
  ChildProcess stalled = Peer({"half", server.Listener().Path()});
  server.WaitAccepted();
  auto conn = server.Latest();
  ASSERT_TRUE(conn);
  const Message big = Msg("status", std::string(512 * 1024, 'x'));
  base::Error err;
  for (int i = 0; i < 64 && err.Ok(); ++i) err = conn->Send(big);
  EXPECT_TRUE(err.Is(ErrPeerNotReading())) << err.Message();
  EXPECT_TRUE(server.WaitError().Is(ErrPeerNotReading()));
}

// Both ends in this process share the I/O thread and its one read buffer;
// a frame far larger than a read arrives whole and in order, whether the
// server's queue has a thread of its own or is on the I/O thread.
TEST_F(Ipc, LargeFramesArriveWholeAndInOrder) {
  for (bool on_io_thread : {false, true}) {
    SCOPED_TRACE(on_io_thread ? "server queue on the I/O thread" : "server queue of its own");
    ServerOptions options;
    options.on_io_thread = on_io_thread;
    Server server(dir_, "svc", options);
    Client client;
    auto conn = Connection::Connect(dir_, "svc", client.opts);
    std::string large(1536 * 1024, 'x');
    for (std::size_t i = 0; i < large.size(); i += 4096)
      large[i] = static_cast<char>('a' + i / 4096 % 26);
    client.Request(*conn, large);
    client.Request(*conn, "small");
    auto first = client.WaitReply(0);
    ASSERT_TRUE(first.Ok()) << first.Error().Message();
    EXPECT_TRUE(*first->Find("echo") == large);
    auto second = client.WaitReply(1);
    ASSERT_TRUE(second.Ok()) << second.Error().Message();
    EXPECT_EQ(*second->Find("echo"), "small");
  }
}

TEST_F(Ipc, ReplyHandlersAreCalledOnceWhenTheServerGoesAway) {
  ChildProcess server = Peer({"serve", dir_, "svc"});
  WaitForService("svc");
  Client client;
  auto conn = Connection::Connect(dir_, "svc", client.opts);
  ASSERT_TRUE(conn->Peer());
  EXPECT_EQ(conn->Peer()->pid, server.Pid());

  client.Request(*conn, "one");
  auto first = client.WaitReply(0);
  ASSERT_TRUE(first.Ok()) << first.Error().Message();
  EXPECT_EQ(*first->Find("echo"), "one");
  EXPECT_EQ(*first->Find("pid"), std::to_string(server.Pid()));

  ASSERT_TRUE(conn->SendWithReply(Msg("die", ""),
                                  [&](base::Result<Message> r) {
                                    std::lock_guard<std::mutex> lock(client.mu);
                                    client.replies.push_back(std::move(r));
                                    client.replied.Signal();
                                  })
                  .Ok());
  client.Request(*conn, "never answered");
  ASSERT_TRUE(client.ended.WaitFor(kPatience));
  EXPECT_TRUE(client.error.Is(ErrPeerGone())) << client.error.Message();
  for (std::size_t i = 1; i <= 2; ++i) {
    auto r = client.WaitReply(i);
    ASSERT_FALSE(r.Ok());
    EXPECT_TRUE(r.Error().Is(ErrPeerGone())) << r.Error().Message();
  }
  // After the end: sends fail, and a reply handler still hears back once.
  EXPECT_FALSE(conn->Send(Msg("late", "")).Ok());
  client.Request(*conn, "late");
  EXPECT_FALSE(client.WaitReply(3).Ok());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(client.ReplyCount(), 4u);
  EXPECT_EQ(client.errors, 1);
}

TEST_F(Ipc, MissingOrDeadServiceIsAnErrorNotAHang) {
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  // A socket file that nobody listens on any more.
  {
    base::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir_ + "/dead";
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  struct Case {
    const char* name;
    int errnum;
  };
  for (const Case c : {Case{"missing", ENOENT}, Case{"dead", ECONNREFUSED}, Case{"../x", 0}}) {
    Client client;
    auto conn = Connection::Connect(dir_, c.name, client.opts);
    client.Request(*conn, "x");
    auto r = client.WaitReply(0);
    ASSERT_FALSE(r.Ok()) << c.name;
    ASSERT_TRUE(client.ended.WaitFor(kPatience)) << c.name;
    EXPECT_TRUE(client.error.Is(ErrUnavailable())) << c.name;
    EXPECT_EQ(base::ErrnoOf(client.error), c.errnum) << c.name << ": " << client.error.Message();
    EXPECT_FALSE(conn->Peer());
  }
}

TEST_F(Ipc, PeerChecksRefuseBeforeAnyMessageInEitherDirection) {
  RequireRoot();
  {
    Server server(dir_, "svc", Checking([](const PeerCredentials& p) {
                    return p.uid == kNobody ? base::Error::New("not for nobody") : base::Error{};
                  }));
    ChildProcess child = Peer({"request", dir_, "svc", "hi"}, AsNobody());
    base::Error err = server.WaitError();
    EXPECT_TRUE(err.Is(ErrPeerRefused())) << err.Message();
    EXPECT_EQ(err.Message(), "peer refused: not for nobody");
    EXPECT_EQ(ExitCode(child.Wait()), 3);
    EXPECT_TRUE(server.Received().empty());
  }
  ChildProcess server = Peer({"serve", dir_, "svc2"});
  WaitForService("svc2");
  std::atomic<pid_t> checked{0};
  Client client([&](const PeerCredentials& p) {
    checked = p.pid;
    return base::Error::New("wrong signature");
  });
  auto conn = Connection::Connect(dir_, "svc2", client.opts);
  client.Request(*conn, "secret");
  auto r = client.WaitReply(0);
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(r.Error().Is(ErrPeerRefused())) << r.Error().Message();
  EXPECT_EQ(checked, server.Pid());
}

// A check that cannot run for lack of resources judged nobody: the client is
// told the service is short of resources. A check that fails is a refusal,
// a close without a word.
TEST_F(Ipc, ACheckWithoutResourcesTurnsAwayAFailedCheckRefuses) {
  struct Case {
    const char* name;
    base::Error check;
    const base::Error& server_sees;
    const base::Error& client_sees;
  };
  const Case cases[] = {
      {"short", base::Errno(EMFILE, "open", "/proc/1/exe"), ErrShortOfResources(),
       ErrShortOfResources()},
      {"refused", base::Error::New("wrong signature"), ErrPeerRefused(), ErrPeerGone()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server(dir_, c.name, Checking([&](const PeerCredentials&) { return c.check; }));
    Client client;
    auto conn = Connection::Connect(dir_, c.name, client.opts);
    client.Request(*conn, "hi");
    auto r = client.WaitReply(0);
    ASSERT_FALSE(r.Ok());
    EXPECT_TRUE(r.Error().Is(c.client_sees)) << r.Error().Message();
    EXPECT_TRUE(server.WaitError().Is(c.server_sees));
    EXPECT_TRUE(server.Received().empty());
  }
}

// Near its descriptor limit, the listener turns clients away with a word
// rather than let them take what the process needs for its own work.
TEST_F(Ipc, AListenerNearItsDescriptorLimitTurnsClientsAway) {
  ChildProcess server = Peer({"exhausted", dir_, "svc"});
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (!std::filesystem::exists(dir_ + "/exhausted")) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the peer never ran out";
    std::this_thread::sleep_for(5ms);
  }
  for (int i = 0; i < 3; ++i) {
    Client client;
    auto conn = Connection::Connect(dir_, "svc", client.opts);
    client.Request(*conn, "hi");
    auto r = client.WaitReply(0);
    ASSERT_FALSE(r.Ok());
    EXPECT_TRUE(r.Error().Is(ErrShortOfResources())) << r.Error().Message();
  }
}

TEST_F(Ipc, CancelFailsWaitingRepliesAndEndsDelivery) {
  Server server(dir_, "svc", Unanswering());
  Client client;
  std::atomic<int> late_messages{0};
  client.opts.on_message = [&](const Message&) { late_messages.fetch_add(1); };
  auto conn = Connection::Connect(dir_, "svc", client.opts);
  client.Request(*conn, "pending");
  server.WaitAccepted();
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (server.Received().empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  auto server_side = server.Latest();
  ASSERT_TRUE(server_side);
  EXPECT_TRUE(server_side->Send(Msg("push", "")).Ok());  // may or may not arrive before the cancel
  conn->Cancel();
  auto r = client.WaitReply(0);
  ASSERT_FALSE(r.Ok());
  EXPECT_TRUE(r.Error().Is(ErrCanceled()));
  ASSERT_TRUE(client.ended.WaitFor(kPatience));
  EXPECT_TRUE(client.error.Is(ErrCanceled()));
  int seen = late_messages;
  EXPECT_TRUE(server.WaitError().Is(ErrPeerGone()));
  EXPECT_FALSE(server_side->Send(Msg("after", "")).Ok());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(late_messages, seen);
  EXPECT_EQ(client.errors, 1);
}

TEST_F(Ipc, ServiceDirectoryAndSocketFileRules) {
  auto queue = Queue::Create("test.rules");
  auto ignore = [](const std::shared_ptr<Connection>&, const PeerCredentials&) {};
  auto listen = [&](const std::string& dir, const std::string& name) {
    return Listener::Listen(dir, name, queue, ignore);
  };
  // Refused directories.
  ASSERT_EQ(::symlink("/tmp", (root_ + "/link").c_str()), 0);
  ASSERT_EQ(::mkdir((root_ + "/open").c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root_ + "/open").c_str(), 0777), 0);
  ASSERT_EQ(::mkdir((root_ + "/group").c_str(), 0775), 0);
  ASSERT_EQ(::chmod((root_ + "/group").c_str(), 0775), 0);
  std::ofstream(root_ + "/file") << "x";
  for (const char* bad : {"link", "open", "group", "file", "absent/child"}) {
    auto l = listen(root_ + "/" + bad, "svc");
    EXPECT_FALSE(l.Ok()) << bad;
  }
  if (::geteuid() == 0) {
    ASSERT_EQ(::mkdir((root_ + "/theirs").c_str(), 0755), 0);
    ASSERT_EQ(::chown((root_ + "/theirs").c_str(), kNobody, kNobody), 0);
    EXPECT_FALSE(listen(root_ + "/theirs", "svc").Ok());
  }

  // Something other than a socket in the socket's place is refused, untouched.
  ASSERT_EQ(::mkdir(dir_.c_str(), 0755), 0);
  std::ofstream(dir_ + "/taken") << "keep";
  auto taken = listen(dir_, "taken");
  ASSERT_FALSE(taken.Ok());
  EXPECT_NE(taken.Error().Message().find("not a socket"), std::string::npos);
  std::ifstream in(dir_ + "/taken");
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");

  // A stale socket is replaced; cancelling removes our socket.
  {
    auto first = listen(dir_, "svc");
    ASSERT_TRUE(first.Ok()) << first.Error().Message();
    (*first)->Cancel();
    base::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = dir_ + "/svc";
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(::bind(s.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  auto second = listen(dir_, "svc");
  ASSERT_TRUE(second.Ok()) << second.Error().Message();
  ChildProcess client = Peer({"request", dir_, "svc", "x"});
  (void)client.Pid();
  (*second)->Cancel();
  struct stat st {};
  EXPECT_NE(::lstat((dir_ + "/svc").c_str(), &st), 0);
}

}  // namespace
}  // namespace ipc
