/*
 * Builds the roff manual page and the bash and zsh completion scripts as strings from the shared
 * command and option tables, so a table entry is written once and reaches all three. Table text
 * passes through Roff for the manual and through ZshItem for zsh, while bash receives bare names.
 * Both scripts work alike: they walk the words typed so far, skip the values of options listed by
 * ValueOptions, take the first plain word as the command and offer the words that fit it.
 */
#include "keepawake/cli/guardctl/docs.h"

#include <set>

#include "keepawake/cli/guardctl/table.h"

namespace keepawake::guardctl {

namespace {

// Text as roff reads it: backslashes and hyphens escaped, no line starting
// with a control character.
std::string Roff(std::string_view text) {
  // With this, --json becomes \-\-json. Only the first character is checked for a control
  // character, so a text with line breaks inside would need the same care after each of them. The
  // added \& has no width and does no harm in the middle of a line.
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

// Every option that takes a value, once: the completions skip their values.
std::string ValueOptions(std::string_view separator) {
  // The set merges an option that several commands share and sorts the names, so the output does
  // not depend on table order. Global options are not looked at. The scripts use the result as a
  // case pattern, which needs at least one name.
  std::set<std::string_view> names;
  for (const CommandEntry& c : Commands())
    for (const OptionEntry& o : c.options)
      if (!o.value.empty()) names.insert(o.name);
  std::string out;
  for (std::string_view n : names)
    out += (out.empty() ? "" : std::string(separator)) + std::string(n);
  return out;
}

// Each name brings its own leading space, so the result can be appended straight after $words.
// BashCompletion cuts that space off the global options with substr(1), which needs at least one
// global option.
std::string Words(const std::vector<OptionEntry>& options) {
  std::string out;
  for (const OptionEntry& o : options) out += " " + std::string(o.name);
  return out;
}

std::string CommandNames() {
  std::string out;
  for (const CommandEntry& c : Commands()) out += (out.empty() ? "" : " ") + std::string(c.name);
  return out;
}

// An entry of a zsh _describe list: 'name:help', quoted.
std::string ZshItem(std::string_view name, std::string_view help) {
  // A quote inside a single-quoted word has to close it, add an escaped quote and open it again; a
  // colon is escaped because _describe splits name from help there. The name hold with the help
  // "it's: x" gives 'hold:it'\''s\: x'.
  std::string out = "'" + std::string(name) + ":";
  for (char c : help) {
    if (c == '\'')
      out += "'\\''";
    else if (c == ':')
      out += "\\:";
    else
      out += c;
  }
  return out + "'";
}

// The release the manual page describes; guardctl-docs writes it with the
// page, so the page never carries an empty or a build-dependent date.
constexpr const char* kManualDate = "2026-12-17";

// Every example: the command line, then what it does.
const std::pair<const char*, const char*> kExamples[] = {
    {"guardctl hold 2h", "keep the computer awake for two hours; Ctrl-C ends it sooner"},
    {"guardctl hold --why 'nightly backup' -- rsync -a ~/ /mnt/backup/",
     "keep it awake while rsync runs and exit with rsync's status; status shows the reason"},
    {"guardctl hold 1h --strict -- make test",
     "keep it awake for at most an hour; exit 124 when make is still running then"},
    {"guardctl hold --pid 4242", "keep it awake while process 4242 lives"},
    {"guardctl extend 30m", "from another terminal: give the running hold half an hour more"},
    {"guardctl hold 3h --pause org.example.Player --hotspot Phone",
     "pause an application while the lid is closed and stay online through a hotspot, whose "
     "password save-secret saved"},
    {"guardctl status --json", "the status as one JSON object, for scripts"},
};

}  // namespace

std::string ManPage() {
  // The fixed text here is already roff, with its hyphens escaped by hand; only text from the
  // tables and examples goes through Roff, which would otherwise escape these font changes as
  // well.
  std::string out =
      ".\\\" Written from guardctl's command table; guardctl-docs writes it anew.\n"
      ".TH GUARDCTL 1 \"" +
      std::string(kManualDate) +
      "\" \"guard\" \"User Commands\"\n"
      ".SH NAME\n"
      "guardctl \\- keep this computer awake for a timed task through the guard daemon\n"
      ".SH SYNOPSIS\n"
      ".B guardctl\n"
      "[\\fIOPTIONS\\fR] \\fICOMMAND\\fR [\\fIARGS\\fR]\n"
      ".SH DESCRIPTION\n"
      "guardctl asks the guard daemon for a lease that keeps the computer awake, shows it, and\n"
      "ends it. The daemon serves signed applications of ordinary users; guardctl refuses to run\n"
      "as root.\n"
      ".SH COMMANDS\n";
  for (const CommandEntry& c : Commands()) {
    out += ".TP\n\\fB" + Roff(c.name) + "\\fR";
    if (!c.operands.empty()) out += " " + Roff(c.operands);
    out += "\n" + Roff(c.help) + "\n";
    for (const OptionEntry& o : c.options) {
      // The .RS and .RE around each option indent it below its command; they must stay paired, or
      // everything after would shift further right.
      out += ".RS\n.TP\n\\fB" + Roff(o.name) + "\\fR";
      if (!o.value.empty()) out += " \\fI" + Roff(o.value) + "\\fR";
      out += "\n" + Roff(o.help) + "\n.RE\n";
    }
  }
  out += ".SH OPTIONS\n";
  for (const OptionEntry& o : GlobalOptions())
    out += ".TP\n\\fB" + Roff(o.name) + "\\fR\n" + Roff(o.help) + "\n";
  out += ".SH NOTES\n";
  bool first = true;
  for (std::string_view note : Notes()) {
    // The separator goes between notes only, since .SH already starts a paragraph for the first
    // one.
    if (!first) out += ".PP\n";
    out += Roff(note) + "\n";
    first = false;
  }
  out += ".SH EXIT STATUS\n";
  for (const ExitEntry& e : ExitStatuses())
    out += ".TP\n" + Roff(e.status) + "\n" + Roff(e.meaning) + "\n";
  out +=
      ".SH ENVIRONMENT\n"
      ".TP\n"
      "XDG_RUNTIME_DIR\n"
      "the private directory of the control socket of a running hold\n"
      ".SH FILES\n"
      ".TP\n"
      "\\fI$XDG_RUNTIME_DIR/guardctl.sock\\fR, else \\fI/run/user/UID/guardctl.sock\\fR\n"
      "the control socket of a running hold, mode 0600, for its own user only\n"
      ".TP\n"
      "the user's persistent kernel keyring\n"
      "where save\\-secret keeps hotspot passwords and forget\\-secret removes them\n"
      ".SH EXAMPLES\n";
  // Escaped hyphens are set as plain minus signs, so an example copied from the page still works
  // in a shell.
  for (const auto& [command, meaning] : kExamples)
    out += ".TP\n\\fB" + Roff(command) + "\\fR\n" + Roff(meaning) + "\n";
  out +=
      ".SH SEE ALSO\n"
      ".BR guard (8),\n"
      ".BR systemd\\-inhibit (1),\n"
      ".BR nmcli (1),\n"
      ".BR keyctl (1)\n";
  return out;
}

std::string BashCompletion() {
  // Used twice: in the loop to step over an option's value, so that it is not taken for the
  // command, and afterwards to offer nothing when the word being typed is itself such a value.
  const std::string values = ValueOptions("|");
  // After a lone -- the rest is another program's command line and its own completion takes over.
  // In "guardctl hold --pid 4242 -- rsync", with --pid among the values, i goes from 2 past 4242
  // to 4, finds -- there and passes offset 5.
  std::string out =
      "# bash completion for guardctl, written from its command table\n"
      "_guardctl() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} cmd='' i w\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    w=${COMP_WORDS[i]}\n"
      "    if [ \"$w\" = -- ]; then\n"
      "      _command_offset $((i + 1))\n"
      "      return\n"
      "    fi\n"
      "    case $w in\n"
      "      " +
      values +
      ") i=$((i + 1)) ;;\n"
      "      -*) ;;\n"
      "      *) [ -z \"$cmd\" ] && cmd=$w ;;\n"
      "    esac\n"
      "  done\n"
      "  case $prev in\n"
      "    " +
      values +
      ") return ;;\n"
      "  esac\n"
      "  local words='" +
      Words(GlobalOptions()).substr(1) +
      "'\n"
      "  case $cmd in\n"
      "    '' | help) words=\"$words " +
      CommandNames() + "\" ;;\n";
  // A command without options gets no branch and so keeps the global words; the others add theirs
  // to $words.
  for (const CommandEntry& c : Commands())
    if (!c.options.empty())
      out += "    " + std::string(c.name) + ") words=\"$words" + Words(c.options) + "\" ;;\n";
  out +=
      "  esac\n"
      "  mapfile -t COMPREPLY < <(compgen -W \"$words\" -- \"$cur\")\n"
      "}\n"
      "complete -F _guardctl guardctl\n";
  return out;
}

std::string ZshCompletion() {
  const std::string values = ValueOptions("|");
  // zsh counts words from 1, so the loop starts at 2, after guardctl itself. At -- it drops the
  // words up to there and lowers CURRENT by as many: for "guardctl hold -- make te", i is 3, the
  // words become "make te" and CURRENT goes from 5 to 2.
  std::string out =
      "#compdef guardctl\n"
      "# zsh completion for guardctl, written from its command table\n"
      "local -a commands options\n"
      "local cmd='' i\n"
      "commands=(\n";
  for (const CommandEntry& c : Commands()) out += "  " + ZshItem(c.name, c.help) + "\n";
  out += ")\noptions=(\n";
  for (const OptionEntry& o : GlobalOptions()) out += "  " + ZshItem(o.name, o.help) + "\n";
  out +=
      ")\n"
      "for (( i = 2; i < CURRENT; i++ )); do\n"
      "  case ${words[i]} in\n"
      "    --)\n"
      "      shift $i words\n"
      "      (( CURRENT -= i ))\n"
      "      _normal\n"
      "      return ;;\n"
      "    " +
      values +
      ") (( i++ )) ;;\n"
      "    -*) ;;\n"
      "    *) [[ -z $cmd ]] && cmd=${words[i]} ;;\n"
      "  esac\n"
      "done\n"
      "case ${words[CURRENT-1]} in\n"
      "  " +
      values +
      ") _message 'a value'; return ;;\n"
      "esac\n"
      "case $cmd in\n";
  // The options are appended with +=, so the global ones stay on offer next to the command's own.
  for (const CommandEntry& c : Commands()) {
    if (c.options.empty()) continue;
    out += "  " + std::string(c.name) + ")\n    options+=(\n";
    for (const OptionEntry& o : c.options) out += "      " + ZshItem(o.name, o.help) + "\n";
    out += "    ) ;;\n";
  }
  // Command names are offered only until one has been typed, or after help, which takes a command
  // name; options are offered in either case. _describe is given the names of the arrays, not
  // their contents.
  out +=
      "esac\n"
      "if [[ -z $cmd || $cmd == help ]]; then\n"
      "  _describe -t commands 'guardctl command' commands\n"
      "fi\n"
      "_describe -t options 'option' options\n";
  return out;
}

}  // namespace keepawake::guardctl
