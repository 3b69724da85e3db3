// Event subscriptions against the real server: found by an SSDP search and
// subscribed over HTTP, with a listening socket of the test as the
// subscriber; a file added with the real dmsctl reaches it as the next
// SystemUpdateID.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/library/media_fixtures.h"
#include "tests/support/http_client.h"
#include "tests/support/peer.h"
#include "tests/support/process.h"

namespace {

using dmstest::Installation;
using dmstest::Process;
using dmstest::RunTool;
using dmstest::StartServer;

// The HTTP port from the LOCATION of an answer to an M-SEARCH on loopback;
// 0 when no answer came.
uint16_t FindServerPort(int timeout_ms = 15000) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = inet_addr("127.0.0.1");
  bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  in_addr itf{};
  itf.s_addr = inet_addr("127.0.0.1");
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &itf, sizeof itf);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(1900);
  group.sin_addr.s_addr = inet_addr("239.255.255.250");
  const std::string search =
      "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n"
      "ST: urn:schemas-upnp-org:service:ContentDirectory:1\r\n\r\n";
  uint16_t port = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (port == 0 && std::chrono::steady_clock::now() < deadline) {
    sendto(fd, search.data(), search.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    pollfd p{fd, POLLIN, 0};
    while (port == 0 && poll(&p, 1, 1500) > 0) {
      char buffer[2048];
      ssize_t n = recv(fd, buffer, sizeof buffer - 1, 0);
      if (n <= 0) break;
      buffer[n] = '\0';
      const char* at = strcasestr(buffer, "\r\nLOCATION: http://127.0.0.1:");
      if (at != nullptr) port = static_cast<uint16_t>(std::atoi(at + 29));
    }
  }
  close(fd);
  return port;
}

using dmstest::FieldOf;
using dmstest::Peer;
using dmstest::ReadMessage;
using dmstest::SendAll;

// Waits for messages from the server process.
constexpr int kWaitMs = 15000;

std::string Body(const std::string& message) {
  size_t at = message.find("\r\n\r\n");
  return at == std::string::npos ? "" : message.substr(at + 4);
}

std::string Callback(const Peer& subscriber) {
  return "<http://127.0.0.1:" + std::to_string(subscriber.port()) + "/cds>";
}

// One request to the server on a connection of its own; the answer.
std::string Ask(uint16_t port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = inet_addr("127.0.0.1");
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    SendAll(fd, request);
    answer = ReadMessage(fd, kWaitMs);
  }
  close(fd);
  return answer;
}

std::string Host(uint16_t port) { return "HOST: 127.0.0.1:" + std::to_string(port) + "\r\n"; }

const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

class GenaProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(StartServer(inst_, &server_));
    // The SSDP sockets are open once the address list is out; a search sent
    // before would be lost.
    ASSERT_TRUE(server_.WaitForStdout("IP Address List: ")) << server_.Stderr();
    port_ = FindServerPort();
    ASSERT_NE(port_, 0) << server_.Stderr();
  }
  void TearDown() override {
    server_.Signal(SIGTERM);
    server_.Wait(15000);
  }

  // Subscribes to the ContentDirectory and reads the initial event on a
  // connection of the subscriber, which is left open; returns the SID.
  std::string SubscribeAndReadInitialEvent(Peer* subscriber, int* fd) {
    std::string answer =
        Ask(port_, "SUBSCRIBE /ContentDirectory/event HTTP/1.1\r\n" + Host(port_) +
                       "CALLBACK: " + Callback(*subscriber) +
                       "\r\nNT: upnp:event\r\nTIMEOUT: Second-1800\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n") << answer;
    EXPECT_EQ(FieldOf(answer, "TIMEOUT"), "Second-300");
    std::string sid = FieldOf(answer, "SID");
    *fd = subscriber->Accept(kWaitMs);
    EXPECT_GE(*fd, 0) << "no initial event";
    std::string initial = ReadMessage(*fd, kWaitMs);
    EXPECT_EQ(initial.substr(0, 22), "NOTIFY /cds HTTP/1.1\r\n") << initial;
    EXPECT_EQ(FieldOf(initial, "SID"), sid);
    EXPECT_EQ(FieldOf(initial, "SEQ"), "0");
    EXPECT_NE(Body(initial).find("<e:property><ContainerUpdateIDs></ContainerUpdateIDs>"
                                 "</e:property><e:property><SystemUpdateID>0</SystemUpdateID>"
                                 "</e:property>"),
              std::string::npos)
        << initial;
    SendAll(*fd, kOk);
    return sid;
  }

  Installation inst_;
  Process server_;
  dmstest::TempDir scratch_;
  uint16_t port_ = 0;
};

TEST_F(GenaProcess, SubscribeRenewUnsubscribe) {
  Peer subscriber;
  int fd = -1;
  std::string sid = SubscribeAndReadInitialEvent(&subscriber, &fd);
  // The idle connection is closed by the server after three seconds.
  EXPECT_EQ(ReadMessage(fd, 10000), "");
  close(fd);

  EXPECT_EQ(Ask(port_, "SUBSCRIBE /ContentDirectory/event HTTP/1.1\r\n" + Host(port_) +
                           "SID: " + sid + "\r\nTIMEOUT: Second-60\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nSERVER: WINDOWS, UPnP/1.0, Zolta Nimbleweft/1.0.2777\r\nSID: " +
                sid + "\r\nTIMEOUT: Second-60\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(Ask(port_, "UNSUBSCRIBE /ContentDirectory/event HTTP/1.1\r\n" + Host(port_) +
                           "SID: " + sid + "\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(Ask(port_, "UNSUBSCRIBE /ContentDirectory/event HTTP/1.1\r\n" + Host(port_) +
                           "SID: " + sid + "\r\n\r\n"),
            "HTTP/1.1 412 Invalid SID\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(Ask(port_, "SUBSCRIBE /ContentDirectory/event HTTP/1.1\r\n" + Host(port_) +
                           "CALLBACK: <http://192.0.2.1:80/x>\r\nNT: upnp:event\r\n\r\n"),
            "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(GenaProcess, AddedFileReachesTheSubscriberAsTheNextSystemUpdateID) {
  std::string mp3 = libtest::FixtureDir() + "/tagged.mp3";
  Peer subscriber;
  int fd = -1;
  std::string sid = SubscribeAndReadInitialEvent(&subscriber, &fd);
  // The subscriber ends the connection, so that the change comes on a new
  // one; the server closes its side in turn.
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(ReadMessage(fd, 10000), "");
  close(fd);

  std::string out;
  ASSERT_EQ(RunTool(inst_, {"dmsctl", "add-file", mp3}, &out, 60000), 0) << out;
  fd = subscriber.Accept(kWaitMs);
  ASSERT_GE(fd, 0) << "no event after the change";
  std::string change = ReadMessage(fd, kWaitMs);
  EXPECT_EQ(FieldOf(change, "SID"), sid);
  EXPECT_EQ(FieldOf(change, "SEQ"), "1");
  EXPECT_NE(Body(change).find("<e:property><SystemUpdateID>1</SystemUpdateID></e:property>"),
            std::string::npos)
      << change;
  SendAll(fd, kOk);
  close(fd);
}

// The full views: after SystemUpdateID, one ContainerUpdateIDs event a
// second later names the containers whose children changed, with the
// UpdateIDs that Browse answers for them.
class GenaFullViewsProcess : public GenaProcess {
 protected:
  void SetUp() override {
    dmstest::WriteFile(inst_.ini_path(), "[MediaServer]\nViews=full\n");
    GenaProcess::SetUp();
  }
};

TEST_F(GenaFullViewsProcess, ChangedContainersFollowInOneEvent) {
  const std::string folder = scratch_.path();
  for (const char* name : {"a.mp3", "b.mp3"}) {
    std::filesystem::copy_file(libtest::FixtureDir() + "/tagged.mp3", folder + "/" + name);
  }
  Peer subscriber;
  int fd = -1;
  SubscribeAndReadInitialEvent(&subscriber, &fd);
  std::string out;
  for (const char* name : {"a.mp3", "b.mp3"}) {
    ASSERT_EQ(RunTool(inst_, {"dmsctl", "add-file", folder + "/" + name}, &out, 60000), 0) << out;
  }
  // What Browse answers for Recently added now.
  const std::string request =
      "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/"
      "envelope/\"><s:Body><u:Browse xmlns:u=\"urn:schemas-upnp-org:service:"
      "ContentDirectory:1\"><ObjectID>MR</ObjectID><BrowseFlag>BrowseDirectChildren"
      "</BrowseFlag><Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>0"
      "</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>";
  dmstest::HttpClient client;
  ASSERT_TRUE(client.Connect(port_));
  client.Send("POST /ContentDirectory/control HTTP/1.1\r\n" + Host(port_) +
              "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\n"
              "CONTENT-TYPE: text/xml\r\nContent-Length: " + std::to_string(request.size()) +
              "\r\n\r\n" + request);
  const std::string browse = client.ReadResponse(kWaitMs).body;
  EXPECT_NE(browse.find("<TotalMatches>2</TotalMatches>"), std::string::npos) << browse;
  const size_t at = browse.find("<UpdateID>");
  ASSERT_NE(at, std::string::npos) << browse;
  const std::string recent_update = browse.substr(at + 10, browse.find('<', at + 10) - at - 10);

  // The notices, on whatever connections they come, until ContainerUpdateIDs
  // names Recently added with that UpdateID.
  int system_events = 0, container_events = 0;
  std::map<std::string, std::string> update_ids;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (update_ids["MR"] != recent_update && std::chrono::steady_clock::now() < deadline) {
    std::string message = fd >= 0 ? ReadMessage(fd, 500) : "";
    if (message.empty()) {
      if (fd >= 0) close(fd);
      fd = subscriber.Accept(500);
      continue;
    }
    SendAll(fd, kOk);
    const std::string body = Body(message);
    if (body.find("<SystemUpdateID>") != std::string::npos) ++system_events;
    size_t begin = body.find("<ContainerUpdateIDs>");
    if (begin == std::string::npos) continue;
    // Never before the change it reports.
    EXPECT_GT(system_events, 0);
    ++container_events;
    begin += 20;
    std::stringstream list(body.substr(begin, body.find("</ContainerUpdateIDs>") - begin));
    for (std::string id, value; std::getline(list, id, ',') && std::getline(list, value, ',');) {
      update_ids[id] = value;
    }
  }
  if (fd >= 0) close(fd);
  EXPECT_EQ(update_ids["MR"], recent_update);
  // The flat audio list and the folder's containers changed too.
  EXPECT_EQ(update_ids.count("1"), 1u);
  EXPECT_EQ(update_ids.count("MA"), 1u);
  // Coalesced: no more container events than changes.
  EXPECT_LE(container_events, 2);
}

}  // namespace
