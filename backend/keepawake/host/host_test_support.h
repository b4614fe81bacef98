// Test support for the host adapter and journal tests: a temporary
// directory, small file helpers, and copies of the scripts in testdata/.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace keepawake::host::testing {

// A fresh directory under /tmp, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(mode_t mode = 0700) {
    std::string tmpl = "/tmp/guard-host-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
    ::chmod(path_.c_str(), mode);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0600) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }
  ::chmod(path.c_str(), mode);
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Runs the rest of a scope in `dir` (the power-tool stand-in's test copy
// keeps its state in its working directory, which is the caller's).
class ScopedChdir {
 public:
  explicit ScopedChdir(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;
  ~ScopedChdir() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }

 private:
  std::filesystem::path old_;
};

// Copies testdata/<name> into `dir` as an executable that others may run.
inline std::string InstallScript(const std::string& name, const std::string& dir,
                                 const std::string& as = "") {
  std::string to = dir + "/" + (as.empty() ? name : as);
  WriteFile(to, ReadFile(std::string(KEEPAWAKE_TESTDATA) + "/" + name), 0755);
  return to;
}

}  // namespace keepawake::host::testing
