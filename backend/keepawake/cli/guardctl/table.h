// The command table: every command, its arguments and options. --help, the
// command-line parser, the manual page and the shell completions all come
// from it, so they cannot disagree.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace keepawake::guardctl {

struct OptionEntry {
  std::string_view name;   // "--end-floor"
  std::string_view value;  // "N"; empty for a flag
  std::string_view help;
  bool repeatable = false;
};

struct CommandEntry {
  std::string_view name;
  std::string_view operands;  // "DURATION", "[DURATION] [-- COMMAND [ARG]...]"
  std::string_view help;
  std::vector<OptionEntry> options;
  std::size_t min_operands = 0;
  std::size_t max_operands = 0;
  bool takes_command = false;  // accepts "-- COMMAND [ARG]..."
};

const std::vector<CommandEntry>& Commands();
const CommandEntry* FindCommand(std::string_view name);
// --json, --help, --version: accepted anywhere before "--".
const std::vector<OptionEntry>& GlobalOptions();

// The exit statuses, as --help and the manual page list them.
struct ExitEntry {
  std::string_view status;
  std::string_view meaning;
};
const std::vector<ExitEntry>& ExitStatuses();

// Paragraphs that follow the lists: durations, the control socket, --json.
const std::vector<std::string_view>& Notes();

// `text` wrapped at word boundaries to 79 columns, starting at column `col`,
// continuation lines indented by `indent`; ends with a line feed.
std::string Wrap(std::string_view text, std::size_t indent, std::size_t col);

// --help: the whole text; its commands section alone; one command's help.
std::string Usage();
std::string CommandList();
std::string CommandHelp(const CommandEntry& command);

}  // namespace keepawake::guardctl
