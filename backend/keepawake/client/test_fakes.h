// Test support for the client bridge: fakes of its platform services that a
// test controls (the clock of the retry timers included), and a bridge over
// them. Only tests include this.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "keepawake/client/bridge.h"
#include "platform/queue/semaphore.h"

namespace keepawake::client::testing {

// Polls `cond` until it holds; false after 20 s. Waits for events, never
// measures time.
inline bool WaitUntil(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A gate that a fake waits at until the test opens it.
class Gate {
 public:
  void Arm() {
    std::lock_guard<std::mutex> lock(mu_);
    armed_ = true;
    reached_ = false;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    armed_ = false;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !armed_; });
  }
  bool WaitReached() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return reached_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool reached_ = false;
};

class FakeServices final : public registration::ServiceManager {
 public:
  std::atomic<registration::Status> state{registration::Status::kEnabled};
  std::atomic<bool> register_ok{true};
  std::atomic<int> registered{0}, approvals{0};
  registration::Status Status() override { return state; }
  base::Error Register() override {
    ++registered;
    if (!register_ok) return base::Error::New("refused");
    state = registration::Status::kRequiresApproval;
    return {};
  }
  base::Error OpenApprovalSettings() override {
    ++approvals;
    return {};
  }
};

class FakeKeychain final : public keychain::Keychain {
 public:
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::string> items;
  int updates = 0, adds = 0;
  bool fail_writes = false, fail_reads = false;
  Gate write_gate;

  base::Error Update(std::string_view s, std::string_view a, std::string_view d) override {
    write_gate.Pass();
    std::lock_guard<std::mutex> lock(mu);
    ++updates;
    if (fail_writes) return base::Error::New("denied");
    auto it = items.find({std::string(s), std::string(a)});
    if (it == items.end()) return keychain::ErrNotFound();
    it->second = d;
    return {};
  }
  base::Error Add(std::string_view s, std::string_view a, std::string_view d) override {
    std::lock_guard<std::mutex> lock(mu);
    ++adds;
    if (fail_writes) return base::Error::New("denied");
    items[{std::string(s), std::string(a)}] = d;
    return {};
  }
  base::Result<std::string> Read(std::string_view s, std::string_view a) override {
    std::lock_guard<std::mutex> lock(mu);
    if (fail_reads) return base::Error::New("interaction not allowed");
    auto it = items.find({std::string(s), std::string(a)});
    if (it == items.end()) return keychain::ErrNotFound();
    return it->second;
  }
};

// The radio world that the fake Wi-Fi client sees.
struct FakeAir {
  std::mutex mu;
  bool has_interface = true;
  std::optional<std::string> current;                     // the network the machine is on
  std::map<std::string, std::vector<wifi::Network>> air;  // networks in range by name
  bool associate_ok = true;
  std::vector<std::pair<wifi::Network, std::string>> associations;  // with their passwords
  int scans = 0;
  Gate scan_gate, associate_gate;
  std::function<void()> during_scan;  // runs inside each scan
};

class FakeInterface final : public wifi::Interface {
 public:
  explicit FakeInterface(std::shared_ptr<FakeAir> air) : air_(std::move(air)) {}
  const std::string& Name() const override { return name_; }
  std::optional<std::string> CurrentSSID() override {
    std::lock_guard<std::mutex> lock(air_->mu);
    return air_->current;
  }
  base::Result<std::vector<wifi::Network>> Scan(std::string_view ssid) override {
    std::function<void()> during;
    {
      std::lock_guard<std::mutex> lock(air_->mu);
      ++air_->scans;
      during = air_->during_scan;
    }
    air_->scan_gate.Pass();
    if (during) during();
    std::lock_guard<std::mutex> lock(air_->mu);
    auto it = air_->air.find(std::string(ssid));
    if (it == air_->air.end()) return std::vector<wifi::Network>{};
    return it->second;
  }
  base::Error Associate(const wifi::Network& n, std::string_view password) override {
    air_->associate_gate.Pass();
    std::lock_guard<std::mutex> lock(air_->mu);
    air_->associations.emplace_back(n, std::string(password));
    if (!air_->associate_ok) return base::Error::New("association refused");
    air_->current = n.ssid;
    return {};
  }

 private:
  std::shared_ptr<FakeAir> air_;
  const std::string name_ = "wlan0";
};

class FakeWifiClient final : public wifi::Client {
 public:
  explicit FakeWifiClient(std::shared_ptr<FakeAir> air) : air_(std::move(air)) {}
  std::shared_ptr<wifi::Interface> DefaultInterface() override {
    std::lock_guard<std::mutex> lock(air_->mu);
    if (!air_->has_interface) return nullptr;
    return std::make_shared<FakeInterface>(air_);
  }

 private:
  std::shared_ptr<FakeAir> air_;
};

class FakeLocation final : public location::Manager {
 public:
  std::atomic<location::Authorization> state{location::Authorization::kAuthorizedAlways};
  std::atomic<int> requests{0};
  std::mutex mu;
  std::function<void()> delegate;
  location::Authorization Status() override { return state; }
  void RequestWhenInUse() override { ++requests; }
  void SetDelegate(std::function<void()> d) override {
    std::lock_guard<std::mutex> lock(mu);
    delegate = std::move(d);
  }
  // The user changed the permission; the delegate hears of it.
  void Change(location::Authorization to) {
    state = to;
    std::function<void()> d;
    {
      std::lock_guard<std::mutex> lock(mu);
      d = delegate;
    }
    if (d) d();
  }
};

// Every path monitor made, and the status it reports when the test says so.
class FakePaths {
 public:
  struct Monitor {
    void Report(pathmonitor::Status s) {
      std::shared_ptr<platform::Queue> q;
      {
        std::lock_guard<std::mutex> lock(mu);
        q = queue;
      }
      if (!q) return;
      q->Async([this, s] {
        std::function<void(pathmonitor::Status)> h;
        {
          std::lock_guard<std::mutex> lock(mu);
          if (cancelled) return;
          h = handler;
        }
        if (h) h(s);
      });
    }
    bool Cancelled() {
      std::lock_guard<std::mutex> lock(mu);
      return cancelled;
    }
    std::mutex mu;
    std::shared_ptr<platform::Queue> queue;
    std::function<void(pathmonitor::Status)> handler;
    bool cancelled = false;
  };

  // What the bridge holds; the monitor itself stays here, so that a test can
  // report through one that the bridge has dropped.
  class Proxy final : public pathmonitor::Monitor {
   public:
    explicit Proxy(std::shared_ptr<FakePaths::Monitor> m) : m_(std::move(m)) {}
    ~Proxy() override { Cancel(); }
    void Start(std::shared_ptr<platform::Queue> q,
               std::function<void(pathmonitor::Status)> h) override {
      std::lock_guard<std::mutex> lock(m_->mu);
      m_->queue = std::move(q);
      m_->handler = std::move(h);
    }
    // Nothing is delivered any more, so the queue and the handler go: kept,
    // they would keep the bridge's queue and its thread.
    void Cancel() override {
      std::shared_ptr<platform::Queue> queue;  // let go of after the lock
      std::function<void(pathmonitor::Status)> handler;
      std::lock_guard<std::mutex> lock(m_->mu);
      m_->cancelled = true;
      queue = std::move(m_->queue);
      handler = std::move(m_->handler);
    }

   private:
    std::shared_ptr<FakePaths::Monitor> m_;
  };

  std::unique_ptr<pathmonitor::Monitor> Make() {
    auto m = std::make_shared<Monitor>();
    std::lock_guard<std::mutex> lock(mu_);
    made_.push_back(m);
    return std::make_unique<Proxy>(std::move(m));
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mu_);
    return made_.size();
  }
  std::shared_ptr<Monitor> At(std::size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return made_.at(i);
  }
  std::shared_ptr<Monitor> Latest() { return At(Count() - 1); }
  // Lets go of the monitors made so far (a long run that makes one each time).
  void Forget() {
    std::lock_guard<std::mutex> lock(mu_);
    made_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Monitor>> made_;
};

class FakeWorkspace final : public apps::Workspace {
 public:
  std::mutex mu;
  std::vector<apps::RunningApplication> running;
  std::vector<apps::RunningApplication> RunningApplications() override {
    std::lock_guard<std::mutex> lock(mu);
    return running;
  }
  base::Error OpenURL(std::string_view url) override {
    std::lock_guard<std::mutex> lock(mu);
    opened_.emplace_back(url);
    return {};
  }
  // The bridge opens URLs on its own queues: read only through this copy.
  std::vector<std::string> Opened() {
    std::lock_guard<std::mutex> lock(mu);
    return opened_;
  }

 private:
  std::vector<std::string> opened_;
};

class FakeActivities final : public activity::Activities {
 public:
  std::atomic<int> begun{0}, live{0};
  class Token final : public activity::Token {
   public:
    explicit Token(FakeActivities* a) : a_(a) { ++a_->live; }
    ~Token() override { --a_->live; }

   private:
    FakeActivities* a_;
  };
  std::unique_ptr<activity::Token> Begin(std::uint64_t options, std::string_view reason) override {
    if (options != activity::kUserInitiatedAllowingIdleSystemSleep || reason.empty())
      return nullptr;
    ++begun;
    return std::make_unique<Token>(this);
  }
};

// Timers whose clock is the test: each records its delay and fires only when
// told to.
class FakeTimers final : public RetryTimers {
 public:
  // One timer; its queue and task go once it is cancelled or has fired.
  struct Entry {
    explicit Entry(std::chrono::seconds d) : delay(d) {}
    const std::chrono::seconds delay;
    std::mutex mu;
    std::shared_ptr<platform::Queue> queue;
    platform::Task task;
    bool cancelled = false, fired = false;

    bool Pending() {
      std::lock_guard<std::mutex> lock(mu);
      return !cancelled && !fired;
    }
    void Cancel() {
      std::shared_ptr<platform::Queue> q;  // let go of after the lock
      platform::Task t;
      std::lock_guard<std::mutex> lock(mu);
      cancelled = true;
      q = std::move(queue);
      t = std::move(task);
    }
  };
  class H final : public Handle {
   public:
    explicit H(std::shared_ptr<Entry> e) : e_(std::move(e)) {}
    ~H() override { e_->Cancel(); }
    void Cancel() override { e_->Cancel(); }

   private:
    std::shared_ptr<Entry> e_;
  };

  std::unique_ptr<Handle> After(std::shared_ptr<platform::Queue> q, std::chrono::seconds d,
                                platform::Task t) override {
    auto e = std::make_shared<Entry>(d);
    e->queue = std::move(q);
    e->task = std::move(t);
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(e);
    return std::make_unique<H>(std::move(e));
  }
  // Delays of every timer armed so far, in seconds.
  std::vector<long> Delays() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<long> out;
    for (const auto& e : entries_) out.push_back(static_cast<long>(e->delay.count()));
    return out;
  }
  // Armed and neither cancelled nor fired.
  int Pending() {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& e : entries_) n += e->Pending() ? 1 : 0;
    return n;
  }
  // Fires the newest pending timer (its time has come); false when none.
  bool FireLatest() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      Entry& e = **it;
      std::shared_ptr<platform::Queue> queue;
      platform::Task task;
      {
        std::lock_guard<std::mutex> entry_lock(e.mu);
        if (e.cancelled || e.fired) continue;
        e.fired = true;  // a one-shot fires once
        queue = std::move(e.queue);
        task = std::move(e.task);
      }
      // A cancel that comes before the firing runs still stops it.
      queue->Async([e = *it, task = std::move(task)] {
        {
          std::lock_guard<std::mutex> lock(e->mu);
          if (e->cancelled) return;
        }
        task();
      });
      return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

// Everything a test bridge runs on.
struct FakeWorld {
  std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>();
  std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
  std::shared_ptr<FakeAir> air = std::make_shared<FakeAir>();
  std::shared_ptr<FakeLocation> location = std::make_shared<FakeLocation>();
  std::shared_ptr<FakePaths> paths = std::make_shared<FakePaths>();
  std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
  std::shared_ptr<FakeActivities> activities = std::make_shared<FakeActivities>();
  std::shared_ptr<FakeTimers> timers = std::make_shared<FakeTimers>();
  std::shared_ptr<platform::Queue> main_queue = platform::Queue::Create("test.main");
  std::string service_dir = "/nonexistent";
  std::optional<std::string> team = "TESTTEAM01";

  ClientPlatform Platform() {
    ClientPlatform p;
    p.services = services;
    p.keychain = keychain;
    p.new_wifi_client = [air = air] { return std::make_shared<FakeWifiClient>(air); };
    p.new_location_manager = [loc = location] { return loc; };
    p.new_path_monitor = [paths = paths] { return paths->Make(); };
    p.workspace = workspace;
    p.activities = activities;
    p.timers = timers;
    p.main_queue = main_queue;
    p.service_dir = service_dir;
    p.signing_team = [team = team] { return team; };
    return p;
  }
};

// What the hotspot state says now.
struct HotspotView {
  std::string state;
  bool target = false;
  bool online = false;
  bool in_flight = false;
  std::uint64_t attempts = 0;
};
inline HotspotView View(Bridge& b) {
  base::MutexLock lock(b.hotspot.hotspotLock);
  return {b.hotspot.networkState, b.hotspot.targetSession.has_value(), b.hotspot.online,
          b.hotspot.joinInFlight, b.hotspot.attempts};
}
// Runs what the network queue has so far.
inline void DrainNetwork(Bridge& b) {
  b.hotspot.networkQueue->Sync([] {});
}

}  // namespace keepawake::client::testing
