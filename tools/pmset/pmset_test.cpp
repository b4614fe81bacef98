// Runs the test copy of the tool as a real process in a directory of its own.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "sysproc/sysproc.h"

namespace {

using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

// Needs to run as root: the tool changes settings only for root, and Update refuses a directory
// that root doesn't own. No test passes a path, so the tool must be built with a state path that
// leads to settings in dir_, its working directory.
class PmsetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pmset-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // mkdtemp creates the directory with mode 0700, which would keep the nobody runs from reading
    // the settings.
    ASSERT_EQ(::chmod(tmpl, 0755), 0);  // nobody may enter, only root may write
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  struct Outcome {
    base::Error err;
    std::string out;  // standard output and error
  };
  Outcome Tool(std::vector<std::string> args, bool as_nobody = false) {
    // With sh -c, the word after the script becomes $0 and the rest "$@": Tool({"-g", "live"})
    // runs PMSET_TOOL with -g and live. exec puts the tool in the shell's place, so the exit
    // status seen is the tool's own.
    args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" 2>&1", PMSET_TOOL});
    sysproc::Command cmd =
        sysproc::CommandContext(base::Context::WithTimeout(10s), "/bin/sh", args);
    sysproc::Capture out(65536);
    cmd.env = std::vector<std::string>{};
    cmd.dir = dir_;
    cmd.stdout_sink = &out;
    if (as_nobody) cmd.credentials = sysproc::Credentials{kNobody, kNobody, {kNobody}};
    base::Error err = cmd.Run();
    return {err, out.Data()};
  }
  // A missing file gives an empty string, which is how a test can tell that nothing was written.
  std::string State() const {
    std::ifstream f(dir_ + "/settings");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // tool starts.
  void WriteState(const std::string& text) const { std::ofstream(dir_ + "/settings") << text; }

  std::string dir_;
};

std::string Live(const char* v) {
  return std::string("System-wide power settings:\n SleepDisabled\t\t") + v +
         "\nCurrently in use:\n";
}
std::string Custom(const char* v) {
  return std::string("Battery Power:\n lowpowermode         ") + v + "\nAC Power:\n";
}

TEST_F(PmsetTest, ReadsDefaultsAndChangesEachSettingAlone) {
  EXPECT_EQ(Tool({"-g", "live"}).out, Live("0"));
  EXPECT_EQ(Tool({"-g", "custom"}).out, Custom("0"));

  Outcome set = Tool({"-a", "disablesleep", "1"});
  ASSERT_TRUE(set.err.Ok()) << set.out;
  EXPECT_EQ(State(), "SleepDisabled 1\nlowpowermode 0\n");
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ + "/settings").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(Tool({"-g", "live"}).out, Live("1"));

  ASSERT_TRUE(Tool({"-b", "lowpowermode", "1"}).err.Ok());
  ASSERT_TRUE(Tool({"-a", "disablesleep", "0"}).err.Ok());
  EXPECT_EQ(State(), "SleepDisabled 0\nlowpowermode 1\n");
  EXPECT_EQ(Tool({"-g", "custom"}).out, Custom("1"));
  // One entry means settings alone: the temporary file .settings.tmp was renamed away.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);  // no leftovers
}

TEST_F(PmsetTest, ReadsAFileChangedByHand) {
  WriteState("lowpowermode 1\n");
  EXPECT_EQ(Tool({"-g", "custom"}).out, Custom("1"));
  EXPECT_EQ(Tool({"-g", "live"}).out, Live("0"));
}

TEST_F(PmsetTest, RefusesAnyOtherCommandLine) {
  // The three words of -g live x are refused by Change, while the four of -a disablesleep 1 x
  // match no form in main.
  const std::vector<std::vector<std::string>> cases = {{},
                                                       {"-g"},
                                                       {"-g", "batt"},
                                                       {"-a", "disablesleep", "2"},
                                                       {"-a", "lowpowermode", "1"},
                                                       {"-b", "disablesleep", "1"},
                                                       {"-a", "disablesleep", "1", "x"},
                                                       {"-g", "live", "x"}};
  for (const auto& args : cases) {
    Outcome o = Tool(args);
    EXPECT_EQ(sysproc::KindOf(o.err), sysproc::FailureKind::kExit)
        << ::testing::PrintToString(args);
    EXPECT_EQ(o.out.rfind("pmset: usage: ", 0), 0u) << o.out;
  }
  EXPECT_EQ(State(), "");
}

TEST_F(PmsetTest, OnlyRootChangesSettings) {
  WriteState("SleepDisabled 1\n");
  Outcome o = Tool({"-a", "disablesleep", "0"}, /*as_nobody=*/true);
  EXPECT_EQ(sysproc::KindOf(o.err), sysproc::FailureKind::kExit);
  EXPECT_EQ(o.out, "pmset: changing settings requires root\n");
  EXPECT_EQ(State(), "SleepDisabled 1\n");
  EXPECT_EQ(Tool({"-g", "live"}, /*as_nobody=*/true).out, Live("1"));
}

TEST_F(PmsetTest, RefusesUnsafeOrDamagedState) {
  std::string target = dir_ + "/elsewhere";
  std::ofstream(target) << "SleepDisabled 1\n";
  // The target holds valid settings, so that only the link can be the reason for the refusal.
  ASSERT_EQ(::symlink(target.c_str(), (dir_ + "/settings").c_str()), 0);
  EXPECT_FALSE(Tool({"-g", "live"}).err.Ok());
  EXPECT_FALSE(Tool({"-a", "disablesleep", "0"}).err.Ok());
  std::ifstream t(target);
  std::string line;
  std::getline(t, line);
  EXPECT_EQ(line, "SleepDisabled 1");  // never written through the link

  // Without this, WriteState would write through the link into elsewhere.
  ASSERT_EQ(::unlink((dir_ + "/settings").c_str()), 0);
  // Each text breaks one rule: a value other than 0 or 1, a third field, an unknown name, a
  // repeated name.
  for (const char* bad : {"SleepDisabled yes\n", "SleepDisabled 1 1\n", "sleep 1\n",
                          "SleepDisabled 1\nSleepDisabled 0\n"}) {
    WriteState(bad);
    Outcome o = Tool({"-g", "live"});
    EXPECT_EQ(sysproc::KindOf(o.err), sysproc::FailureKind::kExit) << bad;
    EXPECT_NE(o.out.find("is invalid"), std::string::npos) << o.out;
  }

  // The damaged file goes first, leaving the directory's mode as the only reason to refuse.
  ASSERT_EQ(::unlink((dir_ + "/settings").c_str()), 0);
  ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
  Outcome o = Tool({"-a", "disablesleep", "1"});
  EXPECT_FALSE(o.err.Ok());
  EXPECT_NE(o.out.find("must be owned by root and writable by root alone"), std::string::npos)
      << o.out;
}

}  // namespace
