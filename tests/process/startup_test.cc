// The real server process: where its settings are and the UDN written back,
// the banner and the lines that say where the server is, and the stop by
// signal with its closing lines and exit code.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "host/device_settings.h"
#include "tests/support/http_client.h"
#include "tests/support/network.h"
#include "tests/support/process.h"
#include "tests/support/wait_until.h"

namespace {

using dmstest::Installation;
using dmstest::Process;
using dmstest::ReadFile;
using dmstest::StartServer;

const char kBanner[] = "Zolta Nimbleweft 1.0 - Digital Media Server (DLNA 1.5),\r\n\r\n";
const char kPoolLines[] = "Stopping Thread Pool...\r\nThread Pool Destroyed...\r\n";

std::string UdnIn(const std::string& ini_path) {
  std::string ini = ReadFile(ini_path);
  size_t at = ini.find("DeviceUDN=");
  if (at == std::string::npos) return "";
  size_t end = ini.find_first_of("\r\n", at);
  return ini.substr(at + 10, end - at - 10);
}

std::string Description(uint16_t port, const std::string& host = "127.0.0.1") {
  dmstest::HttpClient client(port, host);
  client.Send("GET / HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  return client.ReadResponse().body;
}

// Without a settings file beside the programs, the first start writes one
// with a new UDN in the configuration folder. A rebuild (the programs' folder
// removed and made anew) finds it there, and the device keeps its UDN.
TEST(Startup, FreshStartWritesUdnAndItOutlivesTheProgramsFolder) {
  Installation inst;
  std::string udn;
  for (int run = 0; run < 2; ++run) {
    if (run == 1) {
      std::filesystem::remove_all(inst.bin_dir());
      inst.CopyPrograms();
    }
    Process server;
    ASSERT_TRUE(StartServer(inst, &server));
    ASSERT_TRUE(server.WaitForStdout(kBanner)) << server.Stdout() << server.Stderr();
    // The settings are read right after the banner; wait for the file.
    dmstest::WaitUntil([&] { return !UdnIn(inst.config_ini_path()).empty(); }, 4000, 20);
    if (run == 0) udn = UdnIn(inst.config_ini_path());
    ASSERT_EQ(udn.size(), 36u) << ReadFile(inst.config_ini_path());
    EXPECT_EQ(UdnIn(inst.config_ini_path()), udn);
    uint16_t port = 0;
    ASSERT_TRUE(dmstest::WaitUntil([&] { return (port = dmstest::ListeningPort()) != 0; }));
    EXPECT_NE(Description(port).find("<UDN>uuid:" + udn + "</UDN>"), std::string::npos) << run;
    EXPECT_FALSE(std::filesystem::exists(inst.ini_path()));
    ASSERT_TRUE(server.Signal(SIGTERM));
    EXPECT_EQ(server.Wait(), 0) << server.Stdout() << server.Stderr();
  }
}

// A settings file beside the programs (a copied build folder, say) is the
// one in use; otherwise the one in the configuration folder. The file in use
// is named at start, keeps the UDN and takes the name that dmsctl sets; the
// other place is left alone.
TEST(Startup, SettingsBesideTheProgramsOrInTheConfigurationFolder) {
  for (bool beside : {true, false}) {
    Installation inst;
    const std::string in_use = beside ? inst.ini_path() : inst.config_ini_path();
    const std::string other = beside ? inst.config_ini_path() : inst.ini_path();
    if (beside) dmstest::WriteFile(inst.ini_path(), "[MediaServer]\r\nFriendlyName=Hall\r\n");
    Process server;
    ASSERT_TRUE(StartServer(inst, &server));
    ASSERT_TRUE(server.WaitForStdout("Settings file: " + in_use + "\n"))
        << beside << "\n" << server.Stdout() << server.Stderr();
    ASSERT_TRUE(dmstest::WaitUntil([] { return dmstest::ListeningPort() != 0; }));
    const std::string udn = UdnIn(in_use);
    EXPECT_EQ(udn.size(), 36u) << beside;
    std::string out;
    EXPECT_EQ(dmstest::RunTool(inst, {"dmsctl", "rename", "Attic"}, &out), 0) << out;
    EXPECT_NE(ReadFile(in_use).find("FriendlyName=Attic"), std::string::npos)
        << beside << "\n" << ReadFile(in_use);
    EXPECT_EQ(UdnIn(in_use), udn);
    EXPECT_FALSE(std::filesystem::exists(other)) << beside;
    ASSERT_TRUE(server.Signal(SIGTERM));
    EXPECT_EQ(server.Wait(), 0) << server.Stderr();
  }
}

// After the banner and the address list, the server says where it is
// reached: the description's URL at each address of that list, on the port
// it listens on; then its data folder and settings file. Each URL answers.
TEST(Startup, SaysWhereItIsReachedAndWhereItKeepsItsFiles) {
  dmstest::UseTwoAddresses();
  Installation inst;
  Process server;
  ASSERT_TRUE(StartServer(inst, &server));
  ASSERT_TRUE(server.WaitForStdout("Settings file: ")) << server.Stdout() << server.Stderr();
  uint16_t port = 0;
  ASSERT_TRUE(dmstest::WaitUntil([&] { return (port = dmstest::ListeningPort()) != 0; }));
  const std::string p = std::to_string(port);
  const std::string expected = std::string(kBanner) +
                               "IP Address List: 10.213.0.1, 127.0.0.1\n"
                               "Description URL: http://10.213.0.1:" + p + "/\n"
                               "Description URL: http://127.0.0.1:" + p + "/\n"
                               "Data folder: " + inst.data_dir() + "\n"
                               "Settings file: " + inst.config_ini_path() + "\n";
  const std::string out = server.Stdout();
  EXPECT_EQ(out.substr(0, expected.size()), expected);
  for (const char* host : {"10.213.0.1", "127.0.0.1"}) {
    EXPECT_NE(Description(port, host).find("<deviceType>urn:schemas-upnp-org:device:MediaServer:1"),
              std::string::npos)
        << host;
  }
  ASSERT_TRUE(server.Signal(SIGTERM));
  EXPECT_EQ(server.Wait(), 0);
}

TEST(Startup, SigtermAndSigintEndWithPoolLinesAndExitZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    Installation inst;
    Process server;
    ASSERT_TRUE(StartServer(inst, &server));
    ASSERT_TRUE(server.WaitForStdout(kBanner));
    // Running: the web server listens from the chain's first turn on.
    ASSERT_TRUE(dmstest::WaitUntil([] { return dmstest::ListeningPort() != 0; }));
    ASSERT_TRUE(server.Signal(sig));
    EXPECT_EQ(server.Wait(15000), 0) << "signal " << sig << "\n" << server.Stderr();
    std::string out = server.Stdout();
    EXPECT_EQ(out.rfind(kPoolLines), out.size() - sizeof(kPoolLines) + 1) << out;
    EXPECT_EQ(out.find(kBanner), 0u) << out;
  }
}

}  // namespace

namespace {

// Without a settings file the description shows the host name with an empty
// pair of parentheses, empty maker and model texts, and the build's modelURL.
TEST(Startup, WithoutSettingsTheDescriptionShowsHostNameAndBuildTexts) {
  Installation inst;
  Process server;
  ASSERT_TRUE(StartServer(inst, &server));
  uint16_t port = 0;
  ASSERT_TRUE(dmstest::WaitUntil([&] { return (port = dmstest::ListeningPort()) != 0; }))
      << server.Stderr();

  dmstest::HttpClient client(port);
  client.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  dmstest::HttpResponse description = client.ReadResponse();
  ASSERT_TRUE(description.complete);
  EXPECT_NE(description.body.find("<friendlyName>" + HostName() + " ()</friendlyName>"),
            std::string::npos)
      << description.body;
  EXPECT_NE(description.body.find("<manufacturer></manufacturer>"), std::string::npos);
  EXPECT_NE(description.body.find("<modelName></modelName>"), std::string::npos);
  EXPECT_NE(description.body.find("<modelURL>" DMS_MODEL_URL_TEXT "</modelURL>"),
            std::string::npos)
      << description.body;
  server.Signal(SIGTERM);
  EXPECT_EQ(server.Wait(), 0);
}

}  // namespace
