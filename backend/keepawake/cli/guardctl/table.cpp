/*
 * Holds the constant tables of commands, options, notes and exit statuses, and lays them out as
 * help text. Usage, CommandList and CommandHelp walk the tables and turn each entry into a
 * two-column row: Row pads the left part, and Wrap breaks the help beside it. The tables are local
 * statics built on first use and not changed afterwards, so references and pointers into them stay
 * usable. Their text fields are views of string literals; a view of a temporary string would
 * dangle.
 */
#include "keepawake/cli/guardctl/table.h"

namespace keepawake::guardctl {

namespace {

constexpr std::size_t kColumn = 32;  // where the help texts start
// Help that starts at column 32 therefore has 47 columns on each line.
constexpr std::size_t kWidth = 79;

// "  left" padded to the help column (or on a line of its own when longer),
// then `help` wrapped at word boundaries.
std::string Row(std::string_view left, std::string_view help) {
  std::string out = std::string(left);
  // At least one space must separate the two columns, so the left part may have up to 31
  // characters. "  status" has 8 and gets 24 spaces; hold with its operands has 39, so its help
  // starts on the next line.
  if (out.size() + 1 > kColumn) {
    out += "\n";
    out += std::string(kColumn, ' ');
  } else {
    // The branch above took sizes from 32 up, so this unsigned subtraction cannot wrap around.
    out += std::string(kColumn - out.size(), ' ');
  }
  // The cursor already stands at the help column, hence the same value for the indent and the
  // start.
  return out + Wrap(help, kColumn, kColumn);
}

// The indent is part of the padded width: 4 spaces under a command, 2 for the global options.
std::string OptionLeft(const OptionEntry& o, std::string_view indent) {
  std::string left = std::string(indent) + std::string(o.name);
  if (!o.value.empty()) left += " " + std::string(o.value);
  return left;
}

std::string CommandLeft(const CommandEntry& c) {
  std::string left = "  " + std::string(c.name);
  if (!c.operands.empty()) left += " " + std::string(c.operands);
  return left;
}

}  // namespace

// Greedy wrapping that tracks the current column in `col`, counted in bytes, so a non-ASCII
// character counts as more than one. It breaks only at spaces and does not reset `col` at a line
// feed inside `text`, so a paragraph should contain none. Empty text gives just the final line
// feed.
std::string Wrap(std::string_view text, std::size_t indent, std::size_t col) {
  std::string out;
  std::size_t pos = 0;
  bool first = true;
  while (pos < text.size()) {
    std::size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(pos, end - pos);
    // The 1 is the space before the word: at column 70 a word of 8 ends at 79 and stays, one of 9
    // moves down. A word is never split, so one that is too long overruns the width, and the first
    // word stays where the caller put it.
    if (!first && col + 1 + word.size() > kWidth) {
      out += "\n" + std::string(indent, ' ');
      col = indent;
    } else if (!first) {
      out += ' ';
      ++col;
    }
    out += word;
    col += word.size();
    first = false;
    // Steps over the space; after the last word this lies past the end and stops the loop.
    pos = end + 1;
  }
  return out + "\n";
}

// Usage prints each entry as its own paragraph. The limits quoted here are plain text, repeated in
// the sentences of messages.cpp, so a changed limit has to be edited in both.
const std::vector<std::string_view>& Notes() {
  static const std::vector<std::string_view> kNotes = {
      "DURATION is seconds or a sum of units: 90, 90s, 45m, 2h, 1h30m, 7d; from 60 seconds to 7 "
      "days. Battery floors satisfy 1 <= end floor < low-power floor <= 99.",
      "While hold runs, extend, end and status from other terminals of the same user go through "
      "it, over the socket guardctl.sock in $XDG_RUNTIME_DIR, else in /run/user/UID. Another "
      "hold of the same user joins its lease: the lease lasts while any of them needs it and "
      "ends when the last is done; each exits as it would alone.",
      "hold without DURATION, following a COMMAND or --pid, extends the lease while it runs, "
      "never beyond 7 days ahead. With DURATION the lease ends on time and a COMMAND goes on; "
      "hold says so once, and with --strict exits 124 when the command is done.",
      "With --json every reply is one line holding one object with the keys \"error\", empty on "
      "success, and \"status\", the daemon's status record; keys are sorted. status answered by "
      "a running hold adds \"hold\": what the hold keeps itself, such as --why. hold prints one "
      "such line for every new status. Messages go to standard error.",
  };
  return kNotes;
}

// Help lists the commands in this order. Except for help, each name also needs a handler in the
// map in main.cpp, whose at() throws for a missing one. The two numbers are the least and most
// operands; hold allows 1, its DURATION, and the last field covers what follows "--".
const std::vector<CommandEntry>& Commands() {
  static const std::vector<CommandEntry> kCommands = {
      {"status",
       "",
       "show the lease and the power state, through your running hold when there is one",
       {},
       0,
       0,
       false},
      {"hold",
       "[DURATION] [-- COMMAND [ARG]...]",
       "keep the computer awake for DURATION, or while COMMAND or the process of --pid runs, "
       "at most DURATION when given; with COMMAND, exit with its status; Ctrl-C ends the lease",
       {{"--end-floor", "N", "end the lease on battery below N percent, default 10", false},
        {"--low-power-floor", "N", "low-power mode on battery below N percent, default 20", false},
        {"--pause", "APP", "pause APP's processes while the lid is closed, at most 32", true},
        {"--hotspot", "SSID", "keep the computer online through this hotspot", false},
        {"--scope", "HEX", "credential scope of the hotspot, 64 hex digits", false},
        {"--why", "TEXT", "say what the lease is for; status shows it", false},
        {"--pid", "PID", "hold while your process PID lives", false},
        {"--strict", "", "with COMMAND: exit 124 when the lease ended before the command", false},
        {"--quiet", "", "show no live status, only errors", false}},
       0,
       1,
       true},
      {"extend", "DURATION", "give the lease of your running hold DURATION more", {}, 1, 1, false},
      {"end", "", "end the lease of your running hold", {}, 0, 0, false},
      {"recover",
       "",
       "undo what a stuck or orphaned lease of yours changed",
       {{"--session", "ID", "the lease to recover, default the one the daemon shows you", false}},
       0,
       0,
       false},
      {"apps", "", "list the running applications that a lease can pause", {}, 0, 0, false},
      {"save-secret",
       "SSID",
       "save a hotspot's password in your key store; it is read from the terminal or standard "
       "input",
       {{"--scope", "HEX", "credential scope of the hotspot, 64 hex digits", false}},
       1,
       1,
       false},
      {"forget-secret",
       "SSID",
       "remove a hotspot's password that save-secret saved",
       {{"--scope", "HEX", "credential scope of the hotspot, 64 hex digits", false}},
       1,
       1,
       false},
      {"help", "[COMMAND]", "show the usage, or the help of one command", {}, 0, 1, false},
  };
  return kCommands;
}

// Exact match only, without abbreviations; null for an unknown name. The pointer refers into the
// static table, so the caller must not free it.
const CommandEntry* FindCommand(std::string_view name) {
  for (const CommandEntry& c : Commands())
    if (c.name == name) return &c;
  return nullptr;
}

// Shown by Usage but not by CommandHelp, which lists only the command's own options.
const std::vector<OptionEntry>& GlobalOptions() {
  static const std::vector<OptionEntry> kOptions = {
      {"--json", "", "print each reply as one JSON object per line, see below", false},
      {"--help", "", "show the usage", false},
      {"--version", "", "show the version", false},
  };
  return kOptions;
}

// The statuses are text because the last row is "other". Nothing ties them to the constants the
// program exits with, so keep both in step by hand.
const std::vector<ExitEntry>& ExitStatuses() {
  static const std::vector<ExitEntry> kStatuses = {
      {"0", "success"},
      {"1", "refused or failed, with one line that says why"},
      {"2", "usage error: the command line is wrong, nothing was asked of the daemon"},
      {"3",
       "hold: the guard service stopped and ended the lease itself, nothing is left changed; "
       "with COMMAND the command goes on and hold exits with its status"},
      {"124",
       "hold --strict with COMMAND: the lease ran out or the daemon ended it before "
       "the command was done"},
      {"126", "hold: COMMAND is not an executable file; nothing was asked of the daemon"},
      {"127", "hold: COMMAND was not found; nothing was asked of the daemon"},
      {"other", "hold with COMMAND: the command's own status once it ran"},
  };
  return kStatuses;
}

std::string CommandList() {
  std::string out;
  for (const CommandEntry& c : Commands()) {
    out += Row(CommandLeft(c), c.help);
    for (const OptionEntry& o : c.options) out += Row(OptionLeft(o, "    "), o.help);
  }
  return out;
}

// For extend the first line reads "usage: guardctl extend DURATION"; "[OPTIONS]" appears only for
// commands with options of their own.
std::string CommandHelp(const CommandEntry& c) {
  std::string out = "usage: guardctl " + std::string(c.name);
  if (!c.options.empty()) out += " [OPTIONS]";
  if (!c.operands.empty()) out += " " + std::string(c.operands);
  out += "\n\n" + Row(CommandLeft(c), c.help);
  for (const OptionEntry& o : c.options) out += Row(OptionLeft(o, "    "), o.help);
  return out;
}

std::string Usage() {
  std::string out =
      "usage: guardctl [OPTIONS] COMMAND [ARGS]\n"
      "\n"
      "Keeps this computer awake for a timed task through the guard daemon.\n"
      "\n"
      "commands:\n";
  out += CommandList();
  out += "\noptions, anywhere before --:\n";
  for (const OptionEntry& o : GlobalOptions()) out += Row(OptionLeft(o, "  "), o.help);
  // Every row and paragraph ends with its own line feed, so the one added in front makes a blank
  // line.
  for (std::string_view note : Notes()) out += "\n" + Wrap(note, 0, 0);
  out += "\nexit status:\n";
  for (const ExitEntry& e : ExitStatuses()) out += Row("  " + std::string(e.status), e.meaning);
  return out;
}

}  // namespace keepawake::guardctl
