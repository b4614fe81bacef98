#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/base64url.h"
#include "base/procfs.h"
#include "base/testing/child_process.h"
#include "platform/codesign/marker.h"
#include "platform/codesign/marker_embed.h"
#include "platform/codesign/requirement.h"
#include "platform/codesign/signature.h"

namespace codesign {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
const Signature kApp{"com.korvan.quor", "TESTTEAM01", GUARD_TEST_VERSION};

base::testing::SpawnOptions Options(std::optional<uid_t> user) {
  base::testing::SpawnOptions opts;
  opts.user = user;
  return opts;
}

std::uint64_t StartOf(pid_t pid) {
  auto dir = base::ProcDir::Open(pid);
  auto st = dir->Status();
  return base::ProcessStartMicros(*base::BootTimeSeconds(), st->start_ticks);
}

// A scratch directory beside the test program (the helper copies must be on
// a file system that allows executing them).
class TempDir {
 public:
  TempDir() {
    std::string tmpl = fs::read_symlink("/proc/self/exe").parent_path() / "codesign_tmp.XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
    ::chmod(path_.c_str(), 0755);
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

base::Result<Signature> ScanBytes(const TempDir& dir, const std::string& bytes,
                                  std::size_t chunk = kScanChunk) {
  WriteFile(dir / "blob", bytes);
  base::UniqueFd fd(::open((dir / "blob").c_str(), O_RDONLY | O_CLOEXEC));
  return ScanFile(fd.Get(), chunk);
}

// Both encoders against a known marker. Only its tail is spelled out, and the
// compile-time one is checked at compile time: this signed program must carry
// no marker but its own.
constexpr std::string_view kKnownTail =
    ":eyJpZGVudGlmaWVyIjoiY29tLmtvcnZhbi5xdW9yIiwidGVhbSI6IlRFU1RURUFNMDEiLCJ2ZXJzaW9uIjoiMS4yLjMt"
    "cHJlLjQifQ:END";
constexpr bool CompileTimeMarkerIsKnown() {
  constexpr std::size_t kN = embed::Size("com.korvan.quor", "TESTTEAM01", "1.2.3-pre.4");
  auto m = embed::Make<kN>("com.korvan.quor", "TESTTEAM01", "1.2.3-pre.4");
  std::string_view v(m.bytes, kN);
  return v.substr(0, kMarkerStem.size()) == kMarkerStem &&
         v.substr(kMarkerStem.size()) == kKnownTail;
}
static_assert(CompileTimeMarkerIsKnown());

TEST(Marker, RunTimeEncodingMatchesCompileTime) {
  const std::string m = EncodeMarker({"com.korvan.quor", "TESTTEAM01", "1.2.3-pre.4"});
  EXPECT_EQ(m.substr(0, kMarkerStem.size()), kMarkerStem);
  EXPECT_EQ(m.substr(kMarkerStem.size()), kKnownTail);
}

TEST(Marker, DecodesOnlyTheCanonicalForm) {
  const std::string head = std::string(kMarkerStem) + ":";
  auto wrap = [&](const std::string& json) { return head + base::Base64UrlEncode(json) + ":END"; };
  auto ok = DecodeMarker(EncodeMarker(kApp) + "trailing bytes");
  ASSERT_TRUE(ok.Ok()) << ok.Error().Message();
  EXPECT_EQ(*ok, kApp);

  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"no end", head + base::Base64UrlEncode(SignatureJson(kApp))},
      {"padding", head + base::Base64UrlEncode(SignatureJson(kApp)) + "=:END"},
      {"empty payload", head + ":END"},
      {"white space", wrap(R"({"identifier": "a","team":"","version":"1"})")},
      {"reordered", wrap(R"({"team":"","identifier":"a","version":"1"})")},
      {"extra key", wrap(R"({"identifier":"a","team":"","version":"1","x":1})")},
      {"repeated key", wrap(R"({"identifier":"a","identifier":"a","team":"","version":"1"})")},
      {"missing key", wrap(R"({"identifier":"a","team":""})")},
      {"not a string", wrap(R"({"identifier":"a","team":1,"version":"1"})")},
      {"empty identifier", wrap(R"({"identifier":"","team":"","version":"1"})")},
      {"not json", wrap("{")},
      {"too long", head + std::string(kMaxMarkerPayload + 4, 'A') + ":END"},
  };
  for (const Case& c : cases) EXPECT_FALSE(DecodeMarker(c.text).Ok()) << c.name;
}

TEST(Marker, ScanFindsExactlyOneMarker) {
  TempDir dir;
  const std::string marker = EncodeMarker(kApp);
  const std::string stem(kMarkerStem);
  // Across the edges of the scanner's reads, whatever their size.
  for (std::size_t before : {std::size_t{0}, std::size_t{100}, kScanChunk - 10, kScanChunk - 40,
                             kScanChunk + kMaxMarkerSize - 5, 3 * kScanChunk - 1}) {
    auto sig = ScanBytes(dir, std::string(before, 'x') + marker + std::string(50, '\0'));
    ASSERT_TRUE(sig.Ok()) << before << ": " << sig.Error().Message();
    EXPECT_EQ(*sig, kApp);
  }
  const struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  } cases[] = {
      {"one marker", std::string(150, 'x') + marker + stem, true},
      {"bare stems are not markers", stem + std::string(1, '\0') + marker + stem, true},
      {"none", "nothing here", false},
      {"two", marker + "x" + marker, false},
      {"two far apart", marker + std::string(3 * kScanChunk, 'y') + marker, false},
      {"a second, malformed", marker + stem + ":garbage", false},
      {"malformed", stem + ":garbage", false},
  };
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{100}, kScanChunk})
    for (const Case& c : cases) {
      auto sig = ScanBytes(dir, c.bytes, chunk);
      ASSERT_EQ(sig.Ok(), c.ok) << c.name << ", reads of " << chunk;
      if (c.ok) {
        EXPECT_EQ(*sig, kApp) << c.name << ", reads of " << chunk;
      }
    }
}

TEST(Requirement, ParsesOnlyTheBuiltForms) {
  const std::string base = RequirementText("com.korvan.quor", "ABCDE12345");
  EXPECT_EQ(base,
            "identifier \"com.korvan.quor\" and anchor apple generic and certificate "
            "leaf[subject.OU] = \"ABCDE12345\"");
  auto plain = ParseRequirement(base);
  ASSERT_TRUE(plain.Ok());
  EXPECT_EQ(*plain, (Requirement{"com.korvan.quor", "ABCDE12345", std::nullopt}));
  auto versioned = ParseRequirement(base + VersionClause("1.1.0-pre.3"));
  ASSERT_TRUE(versioned.Ok());
  EXPECT_EQ(versioned->version, "1.1.0-pre.3");

  for (const std::string& bad : {
           std::string(),
           base + " ",
           " " + base,
           base + VersionClause(""),
           base + VersionClause("1 2"),
           base + VersionClause("1") + VersionClause("1"),
           base + " and anchor apple",
           RequirementText("com.korvan.quor", "abcde12345"),
           RequirementText("com.korvan.quor", "ABCDE1234"),
           RequirementText("com.korvan.quor", "ABCDE123456"),
           RequirementText("com.korvan.quor", ""),
           RequirementText("", "ABCDE12345"),
           RequirementText("com\" or \"x", "ABCDE12345"),
           std::string("identifier \"com.korvan.quor\" or anchor apple generic"),
       })
    EXPECT_FALSE(ParseRequirement(bad).Ok()) << bad;
}

TEST(Requirement, SatisfiedOnlyByTheSameIdentifierTeamAndVersion) {
  Requirement req{"com.korvan.quor", "TESTTEAM01", std::nullopt};
  EXPECT_TRUE(Satisfies(kApp, req).Ok());
  EXPECT_FALSE(Satisfies({"com.korvan.quor.x", "TESTTEAM01", "1"}, req).Ok());
  EXPECT_FALSE(Satisfies({"com.korvan.quor", "TESTTEAM02", "1"}, req).Ok());
  req.version = kApp.version;
  EXPECT_TRUE(Satisfies(kApp, req).Ok());
  req.version = "0.0.1";
  EXPECT_FALSE(Satisfies(kApp, req).Ok());
}

TEST(Signature, OwnProgramCarriesOneMarker) {
  auto own = ReadOwnSignature();
  ASSERT_TRUE(own.Ok()) << own.Error().Message();
  EXPECT_EQ(*own, (Signature{"com.korvan.quor.keepawake", "TESTTEAM01", GUARD_TEST_VERSION}));
  EXPECT_TRUE(IsTeamIdentifier("ABCDE12345"));
  EXPECT_FALSE(IsTeamIdentifier("ABCDE1234a"));
}

class ProcessCheck : public ::testing::Test {
 protected:
  const Requirement req_{"com.korvan.quor", "TESTTEAM01", std::nullopt};

  base::Error Check(const fs::path& program, std::optional<uid_t> user = kNobody) {
    auto child = base::testing::ChildProcess::Spawn({program.string()}, Options(user));
    return CheckProcess(child.Pid(), user.value_or(0), StartOf(child.Pid()), req_);
  }
};

TEST_F(ProcessCheck, SignedProgramPasses) {
  auto child = base::testing::ChildProcess::Spawn({GUARD_TEST_HELPER}, Options(kNobody));
  const std::uint64_t start = StartOf(child.Pid());
  EXPECT_TRUE(CheckProcess(child.Pid(), kNobody, start, req_).Ok());
  Requirement versioned = req_;
  versioned.version = GUARD_TEST_VERSION;
  EXPECT_TRUE(CheckProcess(child.Pid(), kNobody, start, versioned).Ok());
  versioned.version = "9.9.9";
  EXPECT_FALSE(CheckProcess(child.Pid(), kNobody, start, versioned).Ok());
  // Identity: another user or start time is another process.
  EXPECT_FALSE(CheckProcess(child.Pid(), 0, start, req_).Ok());
  EXPECT_FALSE(CheckProcess(child.Pid(), kNobody, start + 1, req_).Ok());
  EXPECT_FALSE(CheckProcess(child.Pid(), kNobody, 0, req_).Ok());
  const Requirement daemon{"com.korvan.quor.keepawake", "TESTTEAM01", std::nullopt};
  EXPECT_FALSE(CheckProcess(child.Pid(), kNobody, start, daemon).Ok());
  // Once it has ended, nothing is read in its place.
  child.Kill();
  EXPECT_FALSE(CheckProcess(child.Pid(), kNobody, start, req_).Ok());
}

TEST_F(ProcessCheck, CopiesThatOthersCouldWriteDoNotPass) {
  TempDir dir;
  const std::string bytes = ReadFile(GUARD_TEST_HELPER);
  auto copy = [&](const std::string& name, const std::string& content, mode_t mode, uid_t owner) {
    fs::path p = dir / name;
    WriteFile(p, content);
    ::chmod(p.c_str(), mode);
    (void)!::chown(p.c_str(), owner, owner);
    return p;
  };
  EXPECT_TRUE(Check(copy("root", bytes, 0755, 0)).Ok());
  EXPECT_TRUE(Check(copy("root-private", bytes, 0700, 0), std::nullopt).Ok());
  EXPECT_FALSE(Check(copy("nobody", bytes, 0755, kNobody)).Ok());
  EXPECT_FALSE(Check(copy("group", bytes, 0775, 0)).Ok());
  EXPECT_FALSE(Check(copy("other", bytes, 0757, 0)).Ok());
  EXPECT_FALSE(Check(copy("two", bytes + EncodeMarker(kApp), 0755, 0)).Ok());

  // The packaged programs are stripped: the marker is data, and stays.
  fs::path stripped = copy("stripped", bytes, 0755, 0);
  auto strip = base::testing::ChildProcess::Spawn({"/usr/bin/strip", stripped.string()});
  ASSERT_EQ(strip.Wait(), 0);
  ASSERT_LT(fs::file_size(stripped), bytes.size());
  EXPECT_TRUE(Check(stripped).Ok());

  // Changing the file in place is seen despite the cache.
  fs::path p = copy("changed", bytes, 0755, 0);
  EXPECT_TRUE(Check(p).Ok());
  std::ofstream(p, std::ios::binary | std::ios::app) << EncodeMarker(kApp);
  EXPECT_FALSE(Check(p).Ok());
}

}  // namespace
}  // namespace codesign
