#include "platform/apps/apps.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

TEST(OpenWithOpener, PassesTheUrlAsTheOnlyArgument) {
  char tmpl[] = "/tmp/apps-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const fs::path out = dir / "args";
  {
    std::ofstream script(dir / "opener");
    script << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > " << out << ".tmp && mv " << out << ".tmp "
           << out << "\n";
  }
  ::chmod((dir / "opener").c_str(), 0755);
  const std::string url = "x-scheme:pane?$(touch /tmp/never) ;x";
  ASSERT_TRUE(apps::OpenWithOpener(url, (dir / "opener").string()).Ok());
  for (int i = 0; i < 500 && !fs::exists(out); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::stringstream ss;
  ss << std::ifstream(out).rdbuf();
  EXPECT_EQ(ss.str(), "1|" + url + "|");
  fs::remove_all(dir);
}

TEST(OpenWithOpener, RefusesWhatIsNotAUrl) {
  for (const char* url : {"", "-rf", "no scheme", ":x", "1http:x", "a:b\nc"})
    EXPECT_FALSE(apps::OpenWithOpener(url, "/bin/true").Ok()) << url;
  EXPECT_FALSE(apps::OpenWithOpener("https://example.com", "/nonexistent/opener").Ok());
}

}  // namespace
