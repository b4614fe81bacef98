#include "platform/apps/app_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>

namespace apps {
namespace {

namespace fs = std::filesystem;

TEST(AppIdentity, UnitNames) {
  struct Case {
    const char* unit;
    const char* want;
  } cases[] = {
      {"app-gnome-org.gnome.Terminal-12345.scope", "org.gnome.Terminal"},
      {"app-org.example.Editor-7.scope", "org.example.Editor"},
      {"app-flatpak-org.mozilla.firefox-3791.scope", "org.mozilla.firefox"},
      {"app-kde-org.kde.konsole@a1b2c3.service", "org.kde.konsole"},
      {"app-org.example.Tool.service", "org.example.Tool"},
      {"app-gnome-my\\x2dtool-99.scope", "my-tool"},
      {"snap.firefox.firefox-0f1e2d3c.scope", "firefox_firefox"},
      {"session-3.scope", ""},
      {"user@1000.service", ""},
      {"app-.scope", ""},
      {"app-gnome-bad\\x2fslash-1.scope", ""},
      {"app-gnome-bad\\x2-1.scope", ""},
      {"app-gnome-org.x.slice", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(AppIdOfUnit(c.unit), c.want) << c.unit;
}

TEST(AppIdentity, CgroupPath) {
  EXPECT_EQ(CgroupPath("0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
                       "app-gnome-org.gnome.Terminal-1.scope\n"),
            "/user.slice/user-1000.slice/user@1000.service/app.slice/"
            "app-gnome-org.gnome.Terminal-1.scope");
  // Hybrid: the units are in the named hierarchy.
  EXPECT_EQ(CgroupPath("9:name=systemd:/user.slice/app-x-7.scope\n4:memory:/m\n0::/\n"),
            "/user.slice/app-x-7.scope");
  EXPECT_EQ(CgroupPath(""), "");
}

TEST(AppIdentity, LaunchedDesktopFileOnlyForThatProcess) {
  using namespace std::string_literals;
  const std::string env =
      "HOME=/root\0GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/org.x.App.desktop\0"
      "GIO_LAUNCHED_DESKTOP_FILE_PID=42\0"s;
  EXPECT_EQ(LaunchedDesktopFile(env, 42), "org.x.App.desktop");
  EXPECT_EQ(LaunchedDesktopFile(env, 43), "");  // inherited by a child
  EXPECT_EQ(LaunchedDesktopFile("GIO_LAUNCHED_DESKTOP_FILE=x.desktop\0"s, 42), "");
  EXPECT_EQ(LaunchedDesktopFile(
                "GIO_LAUNCHED_DESKTOP_FILE=/etc/passwd\0GIO_LAUNCHED_DESKTOP_FILE_PID=42"s, 42),
            "");
  EXPECT_EQ(
      LaunchedDesktopFile("GIO_LAUNCHED_DESKTOP_FILE=/a/..\0GIO_LAUNCHED_DESKTOP_FILE_PID=42"s, 42),
      "");
}

TEST(AppIdentity, PlainDesktopFileNames) {
  for (const char* ok : {"a.desktop", "org.x.App.desktop", "with space.desktop"})
    EXPECT_TRUE(IsPlainDesktopFileName(ok)) << ok;
  for (const char* bad : {"", ".desktop", "..desktop", "a/b.desktop", "../x.desktop", "a.desktop\n",
                          "a.txt", "a\x01.desktop"})
    EXPECT_FALSE(IsPlainDesktopFileName(bad)) << bad;
}

TEST(AppIdentity, DesktopEntries) {
  auto e = ParseDesktopEntry(
      "# comment\n[Desktop Entry]\nName = Web Browser\nName[de]=Netz\n"
      "MimeType=text/html;x-scheme-handler/https;\n[Desktop Action new]\nName=New Window\n");
  EXPECT_EQ(e.name, "Web Browser");
  EXPECT_TRUE(e.web_handler);
  e = ParseDesktopEntry(
      "[Desktop "
      "Entry]\r\nName=Mail\r\nMimeType=x-scheme-handler/mailto;x-scheme-handler/httpx\r\n");
  EXPECT_EQ(e.name, "Mail");
  EXPECT_FALSE(e.web_handler);
  EXPECT_EQ(ParseDesktopEntry("[Desktop Entry]\nName=\xff\xfe\n").name, "");
}

TEST(AppIdentity, DirectoriesInOrderAndOnlyRegularFiles) {
  fs::path root = fs::temp_directory_path() / ("apps." + std::to_string(::getpid()));
  fs::create_directories(root / "first");
  fs::create_directories(root / "second");
  std::ofstream(root / "first" / "Org.Example.Browser.desktop")
      << "[Desktop Entry]\nName=First\nMimeType=x-scheme-handler/http;\n";
  std::ofstream(root / "second" / "Org.Example.Browser.desktop")
      << "[Desktop Entry]\nName=Second\n";
  std::ofstream(root / "second" / "other.desktop")
      << "[Desktop Entry]\nName=Other\nMimeType=x-scheme-handler/https\n";
  std::ofstream(root / "second" / "plain.desktop") << "[Desktop Entry]\nName=Plain\n";
  ASSERT_EQ(::mkfifo((root / "second" / "fifo.desktop").c_str(), 0644), 0);

  AppDirectories apps(
      {(root / "missing").string(), (root / "first").string(), (root / "second").string()});
  EXPECT_EQ(apps.Find("Org.Example.Browser.desktop")->name, "First");
  EXPECT_EQ(apps.Find("plain.desktop")->name, "Plain");
  EXPECT_FALSE(apps.Find("fifo.desktop"));  // and does not hang
  EXPECT_FALSE(apps.Find("../second/plain.desktop"));
  EXPECT_FALSE(apps.Find("absent.desktop"));
  EXPECT_EQ(apps.WebHandlers(), (std::set<std::string>{"org.example.browser", "other"}));
  fs::remove_all(root);
}

}  // namespace
}  // namespace apps
