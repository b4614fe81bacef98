// A client of the sandboxed daemon for tests and the demo. It connects to the
// service (the ".pre" one unless --plain), checks that the daemon is the
// signed daemon, sends each request given as an argument and then, with
// --stdin, each line of standard input, waiting for each reply. It prints one
// line per event on standard output:
//   reply <json>      the reply's "response"
//   push <json>       a push's "status"
//   no-reply          no reply within the wait (--wait-ms, default 5000)
//   error <text>      the connection ended (printed once)
// A request is written as:
//   {...}             that JSON text under "request"
//   pad:<n>:{...}     the JSON padded with spaces to n bytes
//   nul               a status request with a NUL byte inside
//   none              a message without "request"
//   oneway:{...}      the JSON sent as a message that expects no reply
//   sleep:<ms>        no request: a pause
// With --hold it stays connected after the requests until standard input
// closes (or it is killed), printing the pushes. With --wait-service-ms=N it
// first waits up to N ms for the service's socket to appear.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "keepawake/protocol/service_protocol.h"
#include "keepawake/protocol/settings.h"
#include "platform/codesign/requirement.h"
#include "platform/ipc/connection.h"
#include "platform/queue/semaphore.h"

namespace {

std::mutex print_mu;
std::atomic<bool> ended{false};

void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(print_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

struct Options {
  bool plain = false;
  bool hold = false;
  bool from_stdin = false;
  int wait_ms = 5000;
  int service_wait_ms = 0;
  std::vector<std::string> requests;
};

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--plain")
      o.plain = true;
    else if (a == "--hold")
      o.hold = true;
    else if (a == "--stdin")
      o.from_stdin = true;
    else if (a.rfind("--wait-ms=", 0) == 0)
      o.wait_ms = std::stoi(a.substr(10));
    else if (a.rfind("--wait-service-ms=", 0) == 0)
      o.service_wait_ms = std::stoi(a.substr(18));
    else if (a.rfind("--", 0) == 0)
      return false;
    else
      o.requests.push_back(a);
  }
  return true;
}

// Sends one request; false once the connection has ended. A reply handler
// that fails may run before the connection's end is reported: that report
// (`gone`) is awaited, so the "error" line is printed before we return.
bool Send(ipc::Connection& conn, const std::string& step, int wait_ms,
          const std::shared_ptr<platform::Semaphore>& gone) {
  if (step.rfind("sleep:", 0) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(step.substr(6))));
    return !ended;
  }
  ipc::Message message;
  bool oneway = false;
  if (step == "nul") {
    message.Set("request", std::string("{\"method\":\"status\"}\0 ", 21));
  } else if (step == "none") {
    message.Set("other", "{}");
  } else if (step.rfind("oneway:", 0) == 0) {
    oneway = true;
    message.Set("request", step.substr(7));
  } else if (step.rfind("pad:", 0) == 0) {
    std::size_t colon = step.find(':', 4);
    std::size_t size = std::stoul(step.substr(4, colon - 4));
    std::string json = step.substr(colon + 1);
    if (json.size() < size) json.append(size - json.size(), ' ');
    message.Set("request", json);
  } else {
    message.Set("request", step);
  }
  if (oneway) return conn.Send(message).Ok() && !ended;

  auto done = std::make_shared<platform::Semaphore>();
  auto failed = std::make_shared<std::atomic<bool>>(false);
  base::Error err = conn.SendWithReply(message, [done, failed](base::Result<ipc::Message> reply) {
    if (reply.Ok()) {
      const std::string* response = reply->Find(keepawake::kResponseKey);
      Say("reply " + (response ? *response : std::string("<none>")));
    } else {
      *failed = true;
    }
    done->Signal();
  });
  if (!err.Ok()) return false;
  if (!done->WaitFor(std::chrono::milliseconds(wait_ms))) Say("no-reply");
  if (*failed && !ended) gone->WaitFor(std::chrono::milliseconds(wait_ms));
  return !ended;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fputs(
        "usage: guard-test-client [--plain] [--hold] [--stdin] [--wait-ms=N] [--wait-service-ms=N] "
        "[REQUEST...]\n",
        stderr);
    return 2;
  }
  auto queue = platform::Queue::Create("test-client");
  auto gone = std::make_shared<platform::Semaphore>();
  ipc::ConnectionOptions co;
  co.queue = queue;
  co.on_message = [](const ipc::Message& m) {
    const std::string* status = m.Find(keepawake::kStatusKey);
    Say("push " + (status ? *status : std::string("<none>")));
  };
  co.on_error = [gone](const base::Error& err) {
    ended = true;
    Say("error " + err.Message());
    gone->Signal();
  };
  // The daemon must be the signed daemon of our team. Only root can read the
  // executable of a root process; an ordinary user settles for a root peer.
  if (::geteuid() == 0) {
    std::string requirement =
        quorGuardCodeRequirement(keepawake::kDaemonIdentifier, keepawake::settings::SignTeam());
    if (quorGuardRequirePeer(co, requirement) != 0) {
      std::fputs("guard-test-client: invalid daemon requirement\n", stderr);
      return 2;
    }
  } else {
    co.peer_check = [](const ipc::PeerCredentials& peer) {
      return peer.uid == 0 ? base::Error() : base::Error::New("the service is not run by root");
    };
  }
  const std::string name =
      options.plain ? std::string(keepawake::kServiceName) : keepawake::PreServiceName();
  if (options.service_wait_ms > 0) {
    const std::string path = std::string(keepawake::settings::ServiceDir()) + "/" + name;
    struct stat st;
    for (int waited = 0; ::stat(path.c_str(), &st) != 0 && waited < options.service_wait_ms;
         waited += 5)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Bound before it listens: give it a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  auto conn = ipc::Connection::Connect(keepawake::settings::ServiceDir(), name, std::move(co));

  for (const std::string& step : options.requests)
    if (!Send(*conn, step, options.wait_ms, gone)) return 1;
  if (options.from_stdin) {
    std::string line;
    while (std::getline(std::cin, line))
      if (!line.empty() && !Send(*conn, line, options.wait_ms, gone)) return 1;
  } else if (options.hold) {
    // Until standard input closes or the connection ends.
    std::thread([gone] {
      char buf[256];
      while (::read(0, buf, sizeof buf) > 0) {
      }
      gone->Signal();
    }).detach();
    gone->Wait();
  }
  return ended ? 1 : 0;
}
