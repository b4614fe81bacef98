// The floor of `guardctl status`: a client that connects, sends the same
// request frame, reads the reply and exits, with nothing else in it. Usage:
//   guard-bench-status-floor SOCKET
#include <cstdio>

#include "bench/frame_socket.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: guard-bench-status-floor SOCKET\n", stderr);
    return 2;
  }
  auto c = bench::FrameSocket::Connect(argv[1]);
  if (!c || !c->Call(R"({"method":"status"})")) return 1;
  return 0;
}
