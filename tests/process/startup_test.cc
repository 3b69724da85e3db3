// The real server process: settings written back, the banner, and the stop by
// signal with its closing lines and exit code.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include "host/device_settings.h"
#include "tests/support/http_client.h"
#include "tests/support/network.h"
#include "tests/support/process.h"

namespace {

using dmstest::Installation;
using dmstest::Process;
using dmstest::ReadFile;
using dmstest::StartServer;

const char kBanner[] = "Zolta Nimbleweft 1.0 - Digital Media Server (DLNA 1.5),\r\n\r\n";
const char kPoolLines[] = "Stopping Thread Pool...\r\nThread Pool Destroyed...\r\n";

std::string UdnOf(const Installation& inst) {
  std::string ini = ReadFile(inst.ini_path());
  size_t at = ini.find("DeviceUDN=");
  if (at == std::string::npos) return "";
  size_t end = ini.find_first_of("\r\n", at);
  return ini.substr(at + 10, end - at - 10);
}

TEST(Startup, FreshStartWritesUdnAndSecondStartKeepsIt) {
  Installation inst;
  std::string udn;
  for (int run = 0; run < 2; ++run) {
    Process server;
    ASSERT_TRUE(StartServer(inst, &server));
    ASSERT_TRUE(server.WaitForStdout(kBanner)) << server.Stdout() << server.Stderr();
    // The settings are read right after the banner; wait for the file.
    for (int i = 0; i < 200 && UdnOf(inst).empty(); ++i) usleep(20000);
    if (run == 0) {
      udn = UdnOf(inst);
      ASSERT_EQ(udn.size(), 36u) << ReadFile(inst.ini_path());
    } else {
      EXPECT_EQ(UdnOf(inst), udn);
    }
    ASSERT_TRUE(server.Signal(SIGTERM));
    EXPECT_EQ(server.Wait(), 0) << server.Stdout() << server.Stderr();
  }
}

TEST(Startup, SigtermAndSigintEndWithPoolLinesAndExitZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    Installation inst;
    Process server;
    ASSERT_TRUE(StartServer(inst, &server));
    ASSERT_TRUE(server.WaitForStdout(kBanner));
    usleep(200000);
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
  upnptest::UseTwoAddresses();
  Installation inst;
  upnptest::UdpEndpoint listener(std::vector<std::string>{"127.0.0.1"});
  Process server;
  ASSERT_TRUE(StartServer(inst, &server));
  std::vector<upnptest::Datagram> alive =
      listener.Receive(8000, [](const std::vector<upnptest::Datagram>& d) {
        return !upnptest::Containing(d, "LOCATION: ").empty();
      });
  alive = upnptest::Containing(alive, "LOCATION: ");
  ASSERT_FALSE(alive.empty()) << server.Stderr();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(alive[0].text, m, std::regex("LOCATION: http://[0-9.]+:([0-9]+)/")));

  dmstest::HttpClient client(static_cast<uint16_t>(std::stoi(m[1])));
  client.Send("GET / HTTP/1.0\r\n\r\n");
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
