/*
 * Turns status replies into terminal, line or JSON output for the mode fixed at construction. Show
 * first updates the hotspot state, then compares the reply with what was last shown, so an
 * unchanged status prints nothing. Say takes the live line away, writes its message and draws the
 * line again. After Close, Show does nothing, while Say still prints but no longer redraws.
 */
#include "keepawake/cli/guardctl/display.h"

#include <unistd.h>

#include <cstdio>

#include "keepawake/cli/guardctl/cli.h"
#include "keepawake/client/json.h"

namespace keepawake::guardctl {

namespace {

constexpr const char* kClearLine = "\r\033[K";
// Pushes the title on the terminal's title stack and kRestoreTitle pops it, so each save needs one
// restore; titled_ keeps them paired.
constexpr const char* kSaveTitle = "\033[22;0t";
constexpr const char* kRestoreTitle = "\033[23;0t";

// The terminal on standard error is ours to draw on now.
bool Foreground() { return ::tcgetpgrp(2) == ::getpgrp(); }

}  // namespace

Display::Mode Display::Choose(bool json, bool command, bool terminal, bool quiet) {
  // The order decides between options: JSON wins over quiet, and quiet over the kind of output.
  if (json) return Mode::kJson;
  if (quiet) return Mode::kQuiet;
  if (!terminal) return Mode::kLines;
  return command ? Mode::kTitle : Mode::kLive;
}

void Display::Follow(const std::string& network) {
  // The state "online" leaves the flag as it was: online after hotspot-associated stays joined,
  // online on its own does not become so.
  if (network == "hotspot-associated") joined_ = true;
  if (network != "hotspot-associated" && network != "online") joined_ = false;
}

void Display::Show(const Json& reply) {
  if (closed_) return;
  const Snapshot status = client::ReplyOf(reply).Status;
  Follow(status.Network);
  if (mode_ == Mode::kJson) {
    const std::uint64_t rev = status.Revision;
    // revision_ starts at 0, so without first_ an initial reply with revision 0 would count as
    // already printed.
    if (first_ || rev != revision_) {
      std::printf("%s\n", reply.dump().c_str());
      std::fflush(stdout);
    }
    first_ = false;
    revision_ = rev;
    return;
  }
  const std::string line = LiveLine(status, joined_);
  const std::string key = std::string(Text(status.Phase)) + "/" + std::string(Text(status.Reason));
  const bool news = key != key_;
  key_ = key;
  switch (mode_) {
    case Mode::kLive:
      // In the background the line is drawn again once it is in front.
      if (!Foreground()) {
        line_.clear();
        break;
      }
      if (line != line_) {
        line_ = line;
        Draw();
      }
      break;
    case Mode::kTitle:
      if (!Foreground()) {
        line_.clear();
        break;
      }
      if (!titled_) std::fputs(kSaveTitle, stderr);
      titled_ = true;
      if (line != line_) std::fprintf(stderr, "\033]2;%s\007", line.c_str());
      if (news) std::fprintf(stderr, "%s\n", line.c_str());
      line_ = line;
      break;
    case Mode::kLines:
      if (news) std::fprintf(stderr, "%s\n", line.c_str());
      break;
    case Mode::kJson:
    case Mode::kQuiet: break;
  }
  std::fflush(stderr);
}

void Display::Draw() {
  std::fprintf(stderr, "%s%s", kClearLine, line_.c_str());
  drawn_ = true;
  std::fflush(stderr);
}

void Display::Say(const std::string& line) {
  const bool redraw = drawn_ && !closed_ && Foreground();
  if (redraw) std::fputs(kClearLine, stderr);
  std::fprintf(stderr, "%s\n", line.c_str());
  if (redraw) Draw();
  std::fflush(stderr);
}

void Display::Close() {
  if (closed_) return;
  closed_ = true;
  if (drawn_ && Foreground()) std::fputs(kClearLine, stderr);
  drawn_ = false;
  // The title is emptied before the pop, so a terminal without a title stack does not keep showing
  // the last status.
  if (titled_ && Foreground()) std::fprintf(stderr, "\033]2;\007%s", kRestoreTitle);
  titled_ = false;
  std::fflush(stderr);
}

}  // namespace keepawake::guardctl
