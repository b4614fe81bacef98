// What `hold` shows while it runs.
//
// On a terminal without a command, one live line at the bottom, redrawn in
// place and cleared before any other line is written. While a command runs,
// the terminal's lines belong to the command: the live status goes into the
// terminal's title instead, since nothing can tell where the command's own
// output stands, and only events worth a line (the lease ending) are written,
// as whole lines. Both only while hold is the terminal's foreground process:
// a background hold draws nothing over another program. Without a terminal:
// one line per change of phase or reason. With --json: every new status as
// one JSON line on standard output. --quiet: nothing.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace keepawake::guardctl {

class Display {
 public:
  enum class Mode { kLive, kTitle, kLines, kJson, kQuiet };
  static Mode Choose(bool json, bool command, bool terminal, bool quiet = false);

  explicit Display(Mode mode) : mode_(mode) {}
  ~Display() { Close(); }

  // A reply of the daemon (or the bridge's cache).
  void Show(const nlohmann::json& reply);
  // One line of news ("guardctl: ..."), as its own line.
  void Say(const std::string& line);
  // Clears the live line or the title; nothing is drawn afterwards.
  void Close();
  // The hotspot was joined during this lease (its network is ours).
  bool Joined() const { return joined_; }

 private:
  void Draw();
  void Follow(const std::string& network);
  const Mode mode_;
  bool drawn_ = false, titled_ = false, closed_ = false;
  std::uint64_t revision_ = 0;
  bool first_ = true;
  bool joined_ = false;
  std::string line_, key_;
};

}  // namespace keepawake::guardctl
