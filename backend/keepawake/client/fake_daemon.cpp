// A stand-in daemon for the client bridge's tests, on the real transport:
//   client_fake_daemon <service dir> [--short-of-resources]
// serves the plain and the ".pre" service there until its standard input
// closes; with --short-of-resources it turns every connection away as a
// daemon short of resources does. Each request says how it wants to be answered, in its "fake"
// member:
//   "reply"        the reply to send (default: an "off" status); the method
//                  that arrived is added as "received"
//   "delay_ms"     answer that much later
//   "silent"       never answer
//   "raw"          send these bytes as the response instead
//   "pad_to"       pad the response with spaces to that many bytes
//   "no_response"  send a reply without a response
//   "push_before", "push_after"  statuses pushed on the connection around the reply
//   "exit"         end the process at once, unanswered
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/ipc/connection.h"
#include "platform/ipc/listener.h"
#include "platform/queue/queue.h"

namespace {

using Json = nlohmann::json;

std::mutex g_mu;
std::vector<std::shared_ptr<ipc::Connection>> g_connections;  // kept for the life of the process

Json DefaultReply() {
  return Json::parse(R"({"status":{"supported":true,"owned":false,"revision":1,"phase":"off",
    "reason":"","sessionId":"","apps":[],"network":"not-enabled"},"error":""})");
}

void Push(ipc::Connection& conn, const Json& list) {
  if (!list.is_array()) return;
  for (const Json& status : list) {
    ipc::Message m;
    m.Set("status", status.dump());
    (void)conn.Send(m);  // a client gone meanwhile is the test's to notice
  }
}

void Answer(const std::shared_ptr<ipc::Connection>& conn, const Json& request,
            const ipc::Replier& replier) {
  const Json fake = request.value("fake", Json::object());
  Push(*conn, fake.value("push_before", Json()));
  ipc::Message reply;
  if (fake.contains("raw")) {
    reply.Set("response", fake["raw"].get<std::string>());
  } else if (!fake.value("no_response", false)) {
    Json body = fake.value("reply", DefaultReply());
    body["received"] = request.value("method", "");
    std::string text = body.dump();
    const std::size_t pad = fake.value("pad_to", std::size_t{0});
    if (text.size() < pad) text.append(pad - text.size(), ' ');
    reply.Set("response", std::move(text));
  }
  (void)replier.Send(reply);  // a client gone meanwhile is the test's to notice
  Push(*conn, fake.value("push_after", Json()));
}

void OnRequest(const std::shared_ptr<platform::Queue>& queue,
               const std::weak_ptr<ipc::Connection>& weak, const ipc::Message& m,
               const ipc::Replier& replier) {
  auto conn = weak.lock();
  const std::string* text = m.Find("request");
  if (!conn || !text) return;
  Json request = Json::parse(*text, nullptr, false);
  if (!request.is_object()) return;
  const Json fake = request.value("fake", Json::object());
  if (fake.value("exit", false)) ::_exit(0);
  if (fake.value("silent", false)) return;  // the replier goes unanswered
  const int delay = fake.value("delay_ms", 0);
  if (delay > 0) {
    queue->After(std::chrono::milliseconds(delay),
                 [conn, request, replier] { Answer(conn, request, replier); });
  } else {
    Answer(conn, request, replier);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool short_of_resources = argc == 3 && std::string(argv[2]) == "--short-of-resources";
  if (argc != 2 && !short_of_resources) {
    std::fprintf(stderr, "usage: client_fake_daemon <service dir> [--short-of-resources]\n");
    return 2;
  }
  auto queue = platform::Queue::Create("fake-daemon");
  auto accept = [queue, short_of_resources](std::shared_ptr<ipc::Connection> conn,
                                            const ipc::PeerCredentials&) {
    if (short_of_resources) {
      conn->TurnAway(base::Error::New("playing a daemon out of descriptors"));
      return;
    }
    ipc::ConnectionOptions opts;
    opts.queue = queue;
    std::weak_ptr<ipc::Connection> weak = conn;
    opts.on_request = [queue, weak](const ipc::Message& m, const ipc::Replier& r) {
      OnRequest(queue, weak, m, r);
    };
    (void)conn->Activate(std::move(opts));  // the client sees a failure as an ended connection
    std::lock_guard<std::mutex> lock(g_mu);
    g_connections.push_back(std::move(conn));
  };
  std::vector<std::shared_ptr<ipc::Listener>> listeners;
  for (const char* name : {"com.korvan.quor.keepawake", "com.korvan.quor.keepawake.pre"}) {
    auto l = ipc::Listener::Listen(argv[1], name, queue, accept);
    if (!l.Ok()) {
      std::fprintf(stderr, "listen %s: %s\n", name, l.Error().Message().c_str());
      return 1;
    }
    listeners.push_back(std::move(*l));
  }
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  ::_exit(0);
}
