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
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/library/media_fixtures.h"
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

std::string ReadMessage(int fd, int ms = 15000) {
  std::string data;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (true) {
    size_t head_end = data.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      size_t body = 0;
      size_t at = data.find("Content-Length: ");
      if (at != std::string::npos && at < head_end) body = std::stoul(data.substr(at + 16));
      if (data.size() >= head_end + 4 + body) return data;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return "";
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return "";
    data.append(buffer, static_cast<size_t>(n));
  }
}

void SendAll(int fd, const std::string& text) { send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

std::string Field(const std::string& message, const std::string& name) {
  size_t at = message.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return message.substr(at, message.find("\r\n", at) - at);
}

std::string Body(const std::string& message) {
  size_t at = message.find("\r\n\r\n");
  return at == std::string::npos ? "" : message.substr(at + 4);
}

// The subscriber's listening socket on loopback.
class Subscriber {
 public:
  Subscriber() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr("127.0.0.1");
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 4);
    socklen_t length = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
  }
  ~Subscriber() { close(fd_); }
  std::string Callback() const { return "<http://127.0.0.1:" + std::to_string(port_) + "/cds>"; }
  int Accept(int ms = 15000) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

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
    answer = ReadMessage(fd);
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
    port_ = FindServerPort();
    ASSERT_NE(port_, 0) << server_.Stderr();
  }
  void TearDown() override {
    server_.Signal(SIGTERM);
    server_.Wait(15000);
  }

  // Subscribes to the ContentDirectory and reads the initial event on a
  // connection of the subscriber, which is left open; returns the SID.
  std::string SubscribeAndReadInitialEvent(Subscriber* subscriber, int* fd) {
    std::string answer =
        Ask(port_, "SUBSCRIBE /ContentDirectory/event HTTP/1.1\r\n" + Host(port_) +
                       "CALLBACK: " + subscriber->Callback() +
                       "\r\nNT: upnp:event\r\nTIMEOUT: Second-1800\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n") << answer;
    EXPECT_EQ(Field(answer, "TIMEOUT"), "Second-300");
    std::string sid = Field(answer, "SID");
    *fd = subscriber->Accept();
    EXPECT_GE(*fd, 0) << "no initial event";
    std::string initial = ReadMessage(*fd);
    EXPECT_EQ(initial.substr(0, 22), "NOTIFY /cds HTTP/1.1\r\n") << initial;
    EXPECT_EQ(Field(initial, "SID"), sid);
    EXPECT_EQ(Field(initial, "SEQ"), "0");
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
  uint16_t port_ = 0;
};

TEST_F(GenaProcess, SubscribeRenewUnsubscribe) {
  Subscriber subscriber;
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
  Subscriber subscriber;
  int fd = -1;
  std::string sid = SubscribeAndReadInitialEvent(&subscriber, &fd);
  // Let the idle connection go, so that the change comes on a new one.
  EXPECT_EQ(ReadMessage(fd, 10000), "");
  close(fd);

  std::string out;
  ASSERT_EQ(RunTool(inst_, {"dmsctl", "add-file", mp3}, &out, 60000), 0) << out;
  fd = subscriber.Accept();
  ASSERT_GE(fd, 0) << "no event after the change";
  std::string change = ReadMessage(fd);
  EXPECT_EQ(Field(change, "SID"), sid);
  EXPECT_EQ(Field(change, "SEQ"), "1");
  EXPECT_NE(Body(change).find("<e:property><SystemUpdateID>1</SystemUpdateID></e:property>"),
            std::string::npos)
      << change;
  SendAll(fd, kOk);
  close(fd);
}

}  // namespace
