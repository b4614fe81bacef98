/*
 * Checks the signing identity, the decision to serve, the boot id and the ACL probe against the
 * running system: this binary's own signature, its root user, /proc and temporary files. The
 * positive checks therefore need root and a suitably signed test program. Where a condition has to
 * fail, it is changed for a limited span only, by a scoped release override or in a forked child.
 */
#include "keepawake/protocol/service_protocol.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/fd.h"
#include "keepawake/host/probes.h"
#include "keepawake/protocol/system_version.h"

namespace keepawake::host {
namespace {

namespace fs = std::filesystem;

// The refused rows are near misses: a shorter and a longer identifier, then teams of 9 and 11
// characters. "ABCDE1234" with a newline has ten characters, so a length check alone would let it
// through.
TEST(Eligibility, TeamOnlyForTheExpectedIdentifierAndAWellFormedTeam) {
  struct Case {
    codesign::Signature sig;
    std::optional<std::string> want;
  } cases[] = {
      {{"com.korvan.quor.keepawake", "ABCDE12345", "1"}, "ABCDE12345"},
      {{"com.korvan.quor", "ABCDE12345", "1"}, std::nullopt},
      {{"com.korvan.quor.keepawake.x", "ABCDE12345", "1"}, std::nullopt},
      {{"com.korvan.quor.keepawake", "", "1"}, std::nullopt},  // unsigned build
      {{"com.korvan.quor.keepawake", "ABCDe12345", "1"}, std::nullopt},
      {{"com.korvan.quor.keepawake", "ABCDE1234", "1"}, std::nullopt},
      {{"com.korvan.quor.keepawake", "ABCDE123456", "1"}, std::nullopt},
      {{"com.korvan.quor.keepawake", "ABCDE1234\n", "1"}, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SigningTeamOf(c.sig, kDaemonIdentifier), c.want)
        << c.sig.identifier << "/" << c.sig.team;
}

// This test program is signed as the daemon with team TESTTEAM01.
TEST(Eligibility, OwnSignature) {
  EXPECT_EQ(OwnSigningTeam("com.korvan.quor.keepawake"), "TESTTEAM01");
  EXPECT_EQ(OwnSigningTeam("com.korvan.quor"), std::nullopt);
  EXPECT_EQ(OwnSigningTeam(""), std::nullopt);
}

TEST(Eligibility, SupportedSystemRootAndSigned) {
  ASSERT_EQ(::geteuid(), 0u) << "tests run as root";
  EXPECT_TRUE(DaemonEligible());
  {
    ScopedSystemRelease older(12);
    EXPECT_FALSE(DaemonEligible());
    // Release 12 passes this lower threshold but not the serving one, which pins the refusal above
    // on the release, not on user or signature.
    EXPECT_TRUE(SystemAtLeast(kRequirePeerRelease));
    EXPECT_FALSE(SystemAtLeast(kServeRelease));
  }
  // The override ended with the block, so the same process is eligible again.
  EXPECT_TRUE(DaemonEligible());

  // Not root: refused.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // Giving up all three user ids cannot be undone, so a child does it. It exits with 0 when
  // refused, 1 when eligible and 2 when the switch failed.
  if (pid == 0) {
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    ::_exit(DaemonEligible() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SystemProbes, BootId) {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string want;
  std::getline(in, want);
  ASSERT_EQ(want.size(), 36u);
  EXPECT_EQ(BootId(), want);
  EXPECT_EQ(BootId(), want);
}

TEST(SystemProbes, PrivateAcl) {
  fs::path dir = fs::temp_directory_path() / ("acl_test." + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "plain") << "x";
  std::ofstream(dir / "shared") << "x";
  base::UniqueFd plain(::open((dir / "plain").c_str(), O_RDONLY | O_CLOEXEC));
  base::UniqueFd shared(::open((dir / "shared").c_str(), O_RDONLY | O_CLOEXEC));
  base::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));

  EXPECT_TRUE(PrivateAcl(plain.Get()));
  EXPECT_TRUE(PrivateAcl(d.Get()));
  // A descriptor that cannot be read counts as not private.
  EXPECT_FALSE(PrivateAcl(-1));

  acl_t acl = acl_from_text("u::rw-,u:nobody:r--,g::r--,m::r--,o::---");
  ASSERT_NE(acl, nullptr);
  // Skipping leaves the test at once, so the ACL and the directory are released first.
  if (acl_set_fd(shared.Get(), acl) != 0) {
    acl_free(acl);
    fs::remove_all(dir);
    GTEST_SKIP() << "the file system takes no ACLs";
  }
  // The descriptor was opened before the entry for nobody was added, so the probe has to see the
  // file's present ACL.
  EXPECT_FALSE(PrivateAcl(shared.Get()));
  // A default ACL on a directory is an extended entry too.
  acl_t dflt = acl_from_text("u::rwx,g::r-x,o::---,u:nobody:r-x,m::r-x");
  ASSERT_EQ(acl_set_file(dir.c_str(), ACL_TYPE_DEFAULT, dflt), 0);
  EXPECT_FALSE(PrivateAcl(d.Get()));
  acl_free(dflt);
  acl_free(acl);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace keepawake::host
