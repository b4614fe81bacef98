#include "envcontract/telemetry.h"

#include <unistd.h>

#include <ctime>
#include <mutex>
#include <set>
#include <string>

#include "base/quote.h"
#include "bindingsafe/held.h"

namespace envcontract {

namespace {

std::mutex& TelemetryMutex() {
  static std::mutex mu;
  return mu;
}

std::set<std::string>& Recorded() {
  static std::set<std::string> seen;
  return seen;
}

// A value as the log's text form shows it: bare when it is plain, quoted
// when it is empty or holds spaces, quotes, "=" or anything unprintable.
std::string LogValue(std::string_view v) {
  bool plain = !v.empty();
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == '"' || u == '=' || u >= 0x7F) plain = false;
  }
  return plain ? std::string(v) : base::Quote(v);
}

void WriteLine(std::string_view event, std::string_view lane, std::string_view key) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line = std::string(stamp) + " INFO " + std::string(event) +
                     " lane=" + LogValue(lane) + " key=" + LogValue(key) + "\n";
  // One write, so that lines of concurrent builds do not interleave.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

void recordTelemetry(std::string_view event, std::string_view lane, std::string_view key) {
  std::string identity;
  identity.append(event).append(1, '\0').append(lane).append(1, '\0').append(key);
  bindingsafe::Held held = bindingsafe::Hold(TelemetryMutex());
  if (!Recorded().insert(std::move(identity)).second) return;
  held.Unlock();
  WriteLine(event, lane, key);
}

}  // namespace envcontract
