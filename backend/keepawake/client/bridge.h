// The client half of the native bridge: what an application links to reach
// the daemon. One Bridge holds the client state (reply cache, operation
// token, the persistent connection) and the hotspot state, together with the
// platform services they use. The process has one (ProcessBridge); tests make
// their own over fakes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/mutex.h"
#include "platform/activity/activity.h"
#include "platform/apps/apps.h"
#include "platform/ipc/connection.h"
#include "platform/keychain/keychain.h"
#include "platform/location/location.h"
#include "platform/pathmonitor/pathmonitor.h"
#include "platform/queue/queue.h"
#include "platform/registration/registration.h"
#include "platform/wifi/wifi.h"

namespace keepawake::client {

using Json = nlohmann::json;

// One-shot timers of the hotspot effort; tests play the clock with a fake.
class RetryTimers {
 public:
  class Handle {
   public:
    virtual ~Handle() = default;
    // Called on the timer's queue, no firing follows.
    virtual void Cancel() = 0;
  };
  virtual ~RetryTimers() = default;
  virtual std::unique_ptr<Handle> After(std::shared_ptr<platform::Queue> queue,
                                        std::chrono::seconds delay, platform::Task task) = 0;
};
// Timers on the queues' own loops.
std::shared_ptr<RetryTimers> QueueTimers();

// The services the bridge uses and its waits.
struct ClientPlatform {
  std::shared_ptr<registration::ServiceManager> services;
  std::shared_ptr<keychain::Keychain> keychain;
  std::function<std::shared_ptr<wifi::Client>()> new_wifi_client;
  std::function<std::shared_ptr<location::Manager>()> new_location_manager;
  std::function<std::unique_ptr<pathmonitor::Monitor>()> new_path_monitor;
  std::shared_ptr<apps::Workspace> workspace;
  std::shared_ptr<activity::Activities> activities;
  std::shared_ptr<RetryTimers> timers;
  // The application's main queue (location permission work runs there).
  std::shared_ptr<platform::Queue> main_queue;
  // Where the daemon's service sockets are.
  std::string service_dir;
  // The team of this program's own signature as the client identifier.
  std::function<std::optional<std::string>()> signing_team;
  std::chrono::nanoseconds reply_wait = std::chrono::seconds(10);
  std::chrono::nanoseconds keychain_wait = std::chrono::seconds(10);
};

// The platform of this machine, with the service directory of the settings
// the program was built with.
ClientPlatform DefaultClientPlatform();

struct QuorLegacyAttempt;

// The reply cache, the operation token and the persistent connection.
struct ClientState {
  base::Mutex clientLock;
  std::shared_ptr<platform::Queue> clientQueue;  // every event and reply handler runs here
  std::shared_ptr<const Json> cachedReply GUARDED_BY(clientLock);  // never changed once cached
  bool operationInFlight GUARDED_BY(clientLock) = false;
  std::uint64_t currentOperation GUARDED_BY(clientLock) = 0;
  std::uint64_t operationCounter GUARDED_BY(clientLock) = 0;
  std::shared_ptr<ipc::Connection> connection GUARDED_BY(clientLock);
  std::uint64_t generation GUARDED_BY(clientLock) = 0;
  std::uint64_t lastRevision GUARDED_BY(clientLock) = 0;
  std::shared_ptr<QuorLegacyAttempt> legacyAttempt GUARDED_BY(clientLock);
};

struct PendingTarget {
  std::string session, ssid, scope;
  std::uint64_t generation = 0;
};

// Set once on the main queue and never replaced.
struct QuorGuardLocation {
  std::shared_ptr<location::Manager> manager;
};

// The effort to keep the machine online through a hotspot while a lease runs.
struct HotspotState {
  base::Mutex hotspotLock;
  std::shared_ptr<platform::Queue> networkQueue;   // configuration, paths, timers, completions
  std::shared_ptr<platform::Queue> keychainQueue;  // every read and write of the password
  std::shared_ptr<platform::Queue> join_queue;     // the attempt worker
  std::string networkState GUARDED_BY(hotspotLock) = "not-enabled";
  std::unique_ptr<activity::Token> activity GUARDED_BY(hotspotLock);
  std::uint64_t hotspotGeneration GUARDED_BY(hotspotLock) = 0;
  std::optional<std::string> targetSession GUARDED_BY(hotspotLock);
  std::optional<std::string> targetSSID GUARDED_BY(hotspotLock);
  std::optional<std::string> targetScope GUARDED_BY(hotspotLock);
  bool online GUARDED_BY(hotspotLock) = false;
  std::uint64_t attempts GUARDED_BY(hotspotLock) = 0;
  bool joinInFlight GUARDED_BY(hotspotLock) = false;
  bool associationStarted GUARDED_BY(hotspotLock) = false;
  std::uint64_t currentAttempt GUARDED_BY(hotspotLock) = 0;
  std::optional<PendingTarget> pendingTarget GUARDED_BY(hotspotLock);
  bool keychainInFlight GUARDED_BY(hotspotLock) = false;
  std::uint64_t attemptCounter GUARDED_BY(hotspotLock) = 0;
  // Touched only on networkQueue:
  std::unique_ptr<pathmonitor::Monitor> pathMonitor;
  std::unique_ptr<RetryTimers::Handle> retryTimer;
  // Readers on other queues see none or the complete object.
  std::shared_ptr<QuorGuardLocation> Location() const;
  void SetLocation(std::shared_ptr<QuorGuardLocation> loc);

 private:
  mutable base::Mutex location_mu_;
  std::shared_ptr<QuorGuardLocation> location_ GUARDED_BY(location_mu_);
};

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  static std::shared_ptr<Bridge> Create(ClientPlatform platform);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  const ClientPlatform platform;
  ClientState client;
  HotspotState hotspot;

 private:
  explicit Bridge(ClientPlatform p);
};

// The process's bridge, made on first use over DefaultClientPlatform() and
// never destroyed.
Bridge& ProcessBridge();

}  // namespace keepawake::client
