/*
 * Turns Wi-Fi requests into runs of a command-line tool and parses its terse, colon-separated
 * output. A client lists the devices and wraps the first Wi-Fi one in an interface object; both
 * share one immutable Tool, which holds the path and time limits. Each query, scan or join starts
 * a new process, so answers are never remembered between calls. Failed lookups of the device or
 * current network look the same as finding none, whereas scanning and joining hand the error to
 * the caller.
 */
#include "platform/wifi/wifi.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/context.h"
#include "base/fd.h"
#include "sysproc/sysproc.h"

namespace wifi {

namespace {

class None final : public Client {
 public:
  std::shared_ptr<Interface> DefaultInterface() override { return nullptr; }
};

// The views point into `text`, which must outlive them. Empty lines are dropped and a last line
// without a newline is kept: "a\n\nb" gives "a" and "b".
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty()) out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The tool's environment: untranslated output, and the system bus it talks to.
std::vector<std::string> ToolEnvironment() {
  std::vector<std::string> env = {"LC_ALL=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  if (const char* bus = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))
    env.push_back(std::string("DBUS_SYSTEM_BUS_ADDRESS=") + bus);
  return env;
}

// A file in memory only, holding `text`, read from its start.
base::Result<base::UniqueFd> SecretInput(std::string_view text) {
  base::UniqueFd fd(::memfd_create("wifi-secret", MFD_CLOEXEC));
  if (!fd.Valid()) return base::Errno(errno, "memfd_create");
  std::size_t done = 0;
  // A write may take fewer bytes than asked, so each round continues at `done`; an interrupted one
  // is simply repeated.
  while (done < text.size()) {
    ssize_t n = ::write(fd.Get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Errno(errno, "write secret input");
    done += static_cast<std::size_t>(n);
  }
  // Writing left the offset at the end, and a process that inherits the descriptor shares that
  // offset. Without the rewind it would read end of file at once.
  if (::lseek(fd.Get(), 0, SEEK_SET) != 0) return base::Errno(errno, "lseek");
  return fd;
}

class Tool {
 public:
  explicit Tool(NmcliOptions opts) : opts_(std::move(opts)) {}

  base::Result<std::string> Run(std::vector<std::string> args, std::chrono::seconds limit,
                                int stdin_fd = -1) const {
    // Output is capped at 1 << 20 = 1048576 bytes. Anything longer becomes an error below, since a
    // list cut in mid-line could be parsed as if it were complete.
    sysproc::Capture out(std::size_t{1} << 20);
    auto cmd =
        sysproc::CommandContext(base::Context::WithTimeout(limit), opts_.path, std::move(args));
    cmd.env = ToolEnvironment();
    cmd.stdout_sink = &out;
    cmd.stdin_fd = stdin_fd;
    if (auto err = cmd.Run(); !err.Ok()) return err;
    if (out.Truncated()) return base::Error::New(opts_.path + ": output too long");
    return out.Data();
  }

  const NmcliOptions& Options() const { return opts_; }

 private:
  NmcliOptions opts_;
};

class NmcliInterface final : public Interface {
 public:
  NmcliInterface(std::shared_ptr<const Tool> tool, std::string name)
      : tool_(std::move(tool)), name_(std::move(name)) {}

  const std::string& Name() const override { return name_; }

  std::optional<std::string> CurrentSSID() override {
    // "--rescan no" settles for the networks already known, which suits the short query limit;
    // Scan asks for a fresh search and gets the longer one.
    auto out = tool_->Run(
        {"-t", "-f", "ACTIVE,SSID", "device", "wifi", "list", "--rescan", "no", "ifname", name_},
        tool_->Options().query_limit);
    if (!out.Ok()) return std::nullopt;
    for (std::string_view line : Lines(*out)) {
      auto f = SplitTerse(line);
      // Fields are compared after unescaping, so "yes:Home\:5G" yields "Home:5G". An active
      // network with an empty name counts as none.
      if (f.size() == 2 && f[0] == "yes" && !f[1].empty()) return f[1];
    }
    return std::nullopt;
  }

  base::Result<std::vector<Network>> Scan(std::string_view ssid) override {
    auto out = tool_->Run(
        {"-t", "-f", "SSID,BSSID", "device", "wifi", "list", "--rescan", "yes", "ifname", name_},
        tool_->Options().scan_limit);
    if (!out.Ok()) return out.Error();
    std::vector<Network> found;
    for (std::string_view line : Lines(*out)) {
      auto f = SplitTerse(line);
      // An exact match, not a prefix. Several access points may carry the same name, and each
      // gives its own entry; no match is an empty list, not an error.
      if (f.size() == 2 && f[0] == ssid) found.push_back({f[0], f[1]});
    }
    return found;
  }

  base::Error Associate(const Network& network, std::string_view password) override {
    // With --ask the tool reads the password it needs from standard input.
    std::string line(password);
    line += '\n';
    // The memory file now has its own copy, so this buffer is wiped before the result is checked,
    // which covers the failure path too.
    auto input = SecretInput(line);
    ::explicit_bzero(line.data(), line.size());
    if (!input.Ok()) return input.Error();
    // The tool is told to wait five seconds less than the limit on its process, 40 against the
    // default 45, so it can report its own failure before being cut off.
    std::vector<std::string> args = {
        "--ask",      "--wait", std::to_string(tool_->Options().connect_limit.count() - 5),
        "device",     "wifi",   "connect",
        network.ssid, "ifname", name_};
    if (!network.bssid.empty()) {
      args.push_back("bssid");
      args.push_back(network.bssid);
    }
    // `input` owns the descriptor and has to stay alive until the run is over.
    auto out = tool_->Run(std::move(args), tool_->Options().connect_limit, input->Get());
    if (!out.Ok()) return out.Error();
    return {};
  }

 private:
  std::shared_ptr<const Tool> tool_;
  std::string name_;
};

class NmcliClient final : public Client {
 public:
  explicit NmcliClient(NmcliOptions opts) : tool_(std::make_shared<const Tool>(std::move(opts))) {}

  std::shared_ptr<Interface> DefaultInterface() override {
    auto out =
        tool_->Run({"-t", "-f", "DEVICE,TYPE", "device", "status"}, tool_->Options().query_limit);
    if (!out.Ok()) return nullptr;
    for (std::string_view line : Lines(*out)) {
      auto f = SplitTerse(line);
      // The type must match in full: "wifi-p2p" devices are passed over. The first match in the
      // tool's order wins.
      if (f.size() == 2 && f[1] == "wifi" && !f[0].empty())
        return std::make_shared<NmcliInterface>(tool_, f[0]);
    }
    return nullptr;
  }

 private:
  std::shared_ptr<const Tool> tool_;
};

}  // namespace

// Starts with one field, so an empty line gives one empty string and n unescaped colons give n + 1
// fields. A backslash takes the next character literally; one at the very end of the line stands
// for itself.
std::vector<std::string> SplitTerse(std::string_view line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      fields.back().push_back(line[++i]);
    } else if (c == ':') {
      fields.emplace_back();
    } else {
      fields.back().push_back(c);
    }
  }
  return fields;
}

std::shared_ptr<Client> NoWifi() { return std::make_shared<None>(); }

std::shared_ptr<Client> Nmcli(NmcliOptions options) {
  return std::make_shared<NmcliClient>(std::move(options));
}

std::shared_ptr<Client> DefaultClient() {
  NmcliOptions opts;
  // Checked once, here: a client made before the tool was installed goes on finding no interface.
  if (::access(opts.path.c_str(), X_OK) != 0) return NoWifi();
  return Nmcli(std::move(opts));
}

}  // namespace wifi
