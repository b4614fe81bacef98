// The floor of the request path: one thread, one epoll loop, the transport's
// own frame codec, and for every request a reply of a given size. Usage:
//   guard-bench-echo SOCKET REPLY_BYTES
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "bench/frame_socket.h"

// Bytes read from a client collect in that client's own string in `input`, keyed by descriptor;
// TakeFrame splits whole frames off it and WriteAll sends each answer before the next frame is
// looked at. A partial frame stays in the string until later reads complete it. End of stream, a
// read error, a malformed frame and a failed write all set `bad`, the one path that closes a
// connection and drops its string. Accepted sockets stay blocking because WriteAll takes a
// would-block error for a failure.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: guard-bench-echo SOCKET REPLY_BYTES\n", stderr);
    return 2;
  }
  const std::string path = argv[1];
  const std::string body(std::strtoul(argv[2], nullptr, 10), 'x');
  ::unlink(path.c_str());
  int ls = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (ls < 0 || ::bind(ls, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(ls, 64) != 0) {
    std::perror("listen");
    return 1;
  }
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{EPOLLIN, {.fd = ls}};
  ::epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
  std::map<int, std::string> input;
  char buf[65536];
  for (;;) {
    epoll_event events[32];
    int n = ::epoll_wait(ep, events, 32, -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == ls) {
        int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        epoll_event cev{EPOLLIN, {.fd = c}};
        ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        input[c];
        continue;
      }
      // One read per event is enough: epoll is level-triggered here, so bytes left in the socket
      // are reported again.
      ssize_t got = ::read(fd, buf, sizeof buf);
      bool bad = got <= 0;
      std::string& in = input[fd];
      if (!bad) in.append(buf, static_cast<std::size_t>(got));
      while (!bad) {
        auto frame = bench::TakeFrame(in, &bad);
        if (!frame) break;
        if (frame->kind != ipc::FrameKind::kRequest) continue;
        // The request's id goes back unchanged, since FrameSocket::Call rejects a reply with
        // another id.
        ipc::Frame reply{ipc::FrameKind::kReply, frame->id, {}};
        reply.message.Set("response", body);
        auto bytes = ipc::EncodeFrame(reply);
        bad = !bytes.Ok() || !bench::WriteAll(fd, *bytes);
      }
      if (bad) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        input.erase(fd);
      }
    }
  }
}
