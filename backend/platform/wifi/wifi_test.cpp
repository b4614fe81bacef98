/*
 * Runs the nmcli client against a fake tool, copied for each test into its own temporary
 * directory. Tests steer the fake through small files placed beside it, then check what the client
 * returns or read back the password and arguments the fake recorded. The last two tests need no
 * fake: one points at a missing program, the other calls the field splitter directly.
 */
#include "platform/wifi/wifi.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class NmcliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wifi-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // WIFI_FAKE_TOOL is a macro the build must define as the fake's path. Copying it keeps one
    // test's files away from the next.
    fs::copy_file(WIFI_FAKE_TOOL, dir_ / "nmcli");
    ::chmod((dir_ / "nmcli").c_str(), 0755);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Put(const char* name, const std::string& text) { std::ofstream(dir_ / name) << text; }
  std::shared_ptr<wifi::Client> Client() {
    wifi::NmcliOptions opts;
    opts.path = dir_ / "nmcli";
    return wifi::Nmcli(opts);
  }

  fs::path dir_;
};

TEST_F(NmcliTest, FindsTheWifiDeviceAndItsNetwork) {
  // No "devices" file has been written yet, and the client has to report that as no interface.
  EXPECT_EQ(Client()->DefaultInterface(), nullptr);
  Put("devices", "eth0:ethernet\nwlp2s0:wifi\np2p-dev-wlp2s0:wifi-p2p\n");
  Put("active", "no:Other\nyes:Home\\:5G\n");
  auto iface = Client()->DefaultInterface();
  ASSERT_NE(iface, nullptr);
  EXPECT_EQ(iface->Name(), "wlp2s0");
  EXPECT_EQ(iface->CurrentSSID(), "Home:5G");
  // The same interface object must notice the change, because CurrentSSID runs the tool again on
  // each call.
  Put("active", "no:Other\n");
  EXPECT_EQ(iface->CurrentSSID(), std::nullopt);
}

TEST_F(NmcliTest, ScanKeepsExactNamesOnly) {
  Put("devices", "wlan0:wifi\n");
  // "Phone 2" shares a prefix with the wanted name and must be left out, while both access points
  // named "Phone" stay, in the order listed.
  Put("scan",
      "Phone:AA\\:BB\\:CC\\:DD\\:EE\\:01\nPhone 2:AA\\:BB\\:CC\\:DD\\:EE\\:02\n"
      "Phone:AA\\:BB\\:CC\\:DD\\:EE\\:03\n");
  auto found = Client()->DefaultInterface()->Scan("Phone");
  ASSERT_TRUE(found.Ok());
  EXPECT_EQ(*found, (std::vector<wifi::Network>{{"Phone", "AA:BB:CC:DD:EE:01"},
                                                {"Phone", "AA:BB:CC:DD:EE:03"}}));
  EXPECT_TRUE(Client()->DefaultInterface()->Scan("Nothing")->empty());
}

TEST_F(NmcliTest, PasswordGoesOnStandardInputOnly) {
  Put("devices", "wlan0:wifi\n");
  Put("expect", "s3cret pass");
  auto iface = Client()->DefaultInterface();
  EXPECT_TRUE(iface->Associate({"Phone", "AA:BB:CC:DD:EE:01"}, "s3cret pass").Ok());
  EXPECT_EQ(Slurp(dir_ / "password"), "s3cret pass");
  // The empty BSSID also covers a join without the "bssid" argument.
  EXPECT_FALSE(iface->Associate({"Phone", ""}, "wrong password").Ok());  // the tool refused
  // Read after both attempts, so the checks below cover the accepted and the refused password
  // alike.
  const std::string args = Slurp(dir_ / "args.log");
  EXPECT_NE(args.find("device wifi connect Phone ifname wlan0 bssid AA:BB:CC:DD:EE:01"),
            std::string::npos);
  EXPECT_EQ(args.find("s3cret"), std::string::npos);
  EXPECT_EQ(args.find("wrong password"), std::string::npos);
}

TEST(Wifi, WithoutTheToolThereIsNoInterface) {
  wifi::NmcliOptions opts;
  opts.path = "/nonexistent/nmcli";
  // Nmcli() does not test the path; the failure shows up when the tool is first run and becomes a
  // null interface.
  EXPECT_EQ(wifi::Nmcli(opts)->DefaultInterface(), nullptr);
  EXPECT_EQ(wifi::NoWifi()->DefaultInterface(), nullptr);
}

TEST(Wifi, SplitTerse) {
  // Without the C++ escaping the line is a\:b:c\\d: and its trailing colon opens a third, empty
  // field.
  EXPECT_EQ(wifi::SplitTerse("a\\:b:c\\\\d:"), (std::vector<std::string>{"a:b", "c\\d", ""}));
}

}  // namespace
