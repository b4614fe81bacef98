// The other process of the transport tests.
//   serve <dir> <name>          answer requests with {"echo", "pid"}; a request
//                               holding "die" ends the process unanswered
//   exhausted <dir> <name>      the same, but with all descriptors but three
//                               taken once it listens (a sanitizer's own
//                               checks need two); then <dir>/exhausted appears
//   request <dir> <name> <text> send a message, then a request; exit 0 when the
//                               echo comes back, 3 on an error
//   raw <path> <hex>            write the bytes; exit 0 once the other side closes
//   half <path>                 write half a frame, then neither write nor read
// serve and half end when their standard input closes; the others give up
// after 20 seconds.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/queue/semaphore.h"

namespace {

// Exits the process once standard input reaches its end (the test is done).
void ExitWithStdin() {
  std::thread([] {
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    ::_exit(0);
  }).detach();
}

int RawConnect(const char* path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("connect");
    ::_exit(4);
  }
  return fd;
}

std::string FromHex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

int Serve(const char* dir, const char* name, bool exhausted) {
  const rlimit few{64, 64};
  if (exhausted && ::setrlimit(RLIMIT_NOFILE, &few) != 0) return 4;
  auto queue = platform::Queue::Create("peer.server");
  auto listener = ipc::Listener::Listen(
      dir, name, queue,
      [queue](const std::shared_ptr<ipc::Connection>& conn, const ipc::PeerCredentials&) {
        ipc::ConnectionOptions opts;
        opts.queue = queue;
        opts.on_request = [](const ipc::Message& m, const ipc::Replier& r) {
          if (m.Find("die")) ::_exit(0);
          ipc::Message reply;
          const std::string* text = m.Find("request");
          reply.Set("echo", text ? *text : "");
          reply.Set("pid", std::to_string(::getpid()));
          (void)r.Send(reply);  // a peer gone meanwhile is the test's to notice
        };
        // The connection lives as long as its handlers hold it.
        opts.on_error = [conn](const base::Error&) {};
        (void)conn->Activate(std::move(opts));  // a failure arrives at on_error
      });
  if (!listener.Ok()) {
    std::fprintf(stderr, "listen: %s\n", listener.Error().Message().c_str());
    return 4;
  }
  if (exhausted) {
    const std::string busy = std::string(dir) + "/exhausting",
                      done = std::string(dir) + "/exhausted";
    ::close(::open(busy.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    int last = -1;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) last = fd;
    for (int i = 0; i < 3 && last >= 0; ++i) ::close(last--);
    if (::rename(busy.c_str(), done.c_str()) != 0) return 4;  // needs no descriptor
  }
  ::pause();
  return 0;
}

int Request(const char* dir, const char* name, const std::string& text) {
  platform::Semaphore done;
  bool ok = false;
  ipc::ConnectionOptions opts;
  opts.queue = platform::Queue::Create("peer.client");
  opts.on_error = [&](const base::Error& err) {
    std::fprintf(stderr, "connection: %s\n", err.Message().c_str());
  };
  auto conn = ipc::Connection::Connect(dir, name, std::move(opts));
  ipc::Message hello;
  hello.Set("hello", "");
  (void)conn->Send(hello);  // a failed send shows in the reply awaited below
  ipc::Message req;
  req.Set("request", text);
  auto err = conn->SendWithReply(req, [&](base::Result<ipc::Message> reply) {
    ok = reply.Ok() && reply->Find("echo") && *reply->Find("echo") == text;
    done.Signal();
  });
  if (!err.Ok() || !done.WaitFor(std::chrono::seconds(20))) return 5;
  return ok ? 0 : 3;
}

int Raw(const char* path, const std::string& hex) {
  int fd = RawConnect(path);
  std::string bytes = FromHex(hex);
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return 4;
  char buf[4096];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  return 0;
}

int Half(const char* path) {
  int fd = RawConnect(path);
  const char bytes[] = {0, 0, 0, 100, 1, 0, 0, 0, 0};
  if (::write(fd, bytes, sizeof bytes) != sizeof bytes) return 4;
  ::pause();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" || mode == "half")
    ExitWithStdin();
  else
    ::alarm(20);
  if (mode == "serve" && argc == 4) return Serve(argv[2], argv[3], false);
  if (mode == "exhausted" && argc == 4) return Serve(argv[2], argv[3], true);
  if (mode == "request" && argc == 5) return Request(argv[2], argv[3], argv[4]);
  if (mode == "raw" && argc == 4) return Raw(argv[2], argv[3]);
  if (mode == "half" && argc == 3) return Half(argv[2]);
  std::fprintf(stderr, "usage: see the source\n");
  return 2;
}
