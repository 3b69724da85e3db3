// The real server process: settings written back, the banner, and the stop by
// signal with its closing lines and exit code.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/device_settings.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/wait_until.h"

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
    dmstest::WaitUntil([&] { return !UdnOf(inst).empty(); }, 4000, 20);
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
