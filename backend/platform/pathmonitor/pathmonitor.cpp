#include "platform/pathmonitor/pathmonitor.h"

#include <fcntl.h>

#include <optional>
#include <sstream>
#include <vector>

#include "base/fd.h"
#include "base/mutex.h"
#include "base/procfs.h"
#include "platform/queue/timer.h"

namespace pathmonitor {

namespace {

constexpr unsigned long kRouteUp = 0x0001;
constexpr unsigned long kRouteReject = 0x0200;
constexpr std::size_t kMaxRouteFile = 4 << 20;

std::vector<std::string> Fields(std::string_view line) {
  std::istringstream in{std::string(line)};
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(std::move(f));
  return out;
}

std::optional<unsigned long> Hex(const std::string& s) {
  if (s.empty() || s.size() > 16) return std::nullopt;
  unsigned long v = 0;
  for (char c : s) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned long>(d);
  }
  return v;
}

bool AllZero(const std::string& s) {
  return !s.empty() && s.find_first_not_of('0') == std::string::npos;
}

bool Usable(const std::string& iface, const std::string& flags) {
  auto f = Hex(flags);
  return f && (*f & kRouteUp) && !(*f & kRouteReject) && iface != "lo";
}

template <class Fn>
void ForEachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::string ReadFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return "";
  auto text = base::ReadAllFd(fd.Get(), kMaxRouteFile, path);
  return text.Ok() ? std::move(*text) : "";
}

class Routes final : public Monitor {
 public:
  explicit Routes(RouteOptions opts) : opts_(std::move(opts)) {}
  ~Routes() override { Cancel(); }

  void Start(std::shared_ptr<platform::Queue> queue, std::function<void(Status)> handler) override {
    base::MutexLock lock(mu_);
    if (timer_) return;
    state_ = std::make_shared<State>(std::move(handler));
    timer_ = std::make_unique<platform::Timer>(
        std::move(queue), [state = state_, opts = opts_] { state->Poll(opts); });
    timer_->Start(std::chrono::nanoseconds::zero(), opts_.interval);
  }

  void Cancel() override {
    base::MutexLock lock(mu_);
    if (timer_) timer_->Stop();
    if (state_) state_->Drop();
  }

 private:
  struct State {
    explicit State(std::function<void(Status)> h) : handler(std::move(h)) {}

    base::Mutex mu;
    std::function<void(Status)> handler GUARDED_BY(mu);  // null once cancelled
    std::optional<Status> last;                          // touched only on the queue

    void Poll(const RouteOptions& opts) {
      Status now = HasDefaultRoute(ReadFile(opts.proc_net + "/route"),
                                   ReadFile(opts.proc_net + "/ipv6_route"))
                       ? Status::kSatisfied
                       : Status::kUnsatisfied;
      if (last == now) return;
      last = now;
      std::function<void(Status)> h;
      {
        base::MutexLock lock(mu);
        h = handler;
      }
      if (h) h(now);
    }
    void Drop() EXCLUDES(mu) {
      base::MutexLock lock(mu);
      handler = nullptr;
    }
  };

  const RouteOptions opts_;
  base::Mutex mu_;
  std::shared_ptr<State> state_ GUARDED_BY(mu_);
  std::unique_ptr<platform::Timer> timer_ GUARDED_BY(mu_);
};

}  // namespace

bool HasDefaultRoute(std::string_view ipv4_routes, std::string_view ipv6_routes) {
  bool found = false;
  // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
  ForEachLine(ipv4_routes, [&](std::string_view line) {
    auto f = Fields(line);
    if (f.size() >= 8 && AllZero(f[1]) && AllZero(f[7]) && Usable(f[0], f[3])) found = true;
  });
  // Destination PrefixLen Source PrefixLen NextHop Metric RefCnt Use Flags Iface
  ForEachLine(ipv6_routes, [&](std::string_view line) {
    auto f = Fields(line);
    if (f.size() >= 10 && AllZero(f[0]) && AllZero(f[1]) && Usable(f[9], f[8])) found = true;
  });
  return found;
}

std::unique_ptr<Monitor> RouteMonitor(RouteOptions options) {
  return std::make_unique<Routes>(std::move(options));
}

}  // namespace pathmonitor
