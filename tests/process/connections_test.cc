// The real server's connections: clients that hold a connection (idle,
// polling, reading slowly, trickling a body, never reading) keep no other
// client out; one address is served 16 connections at a time; refusals say
// that they end the connection and do; and thousands of connections that
// end in every way leave nothing behind.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "library/db_manager.h"
#include "tests/support/http_client.h"
#include "tests/support/media_cache.h"
#include "tests/support/process.h"
#include "tests/support/wait_until.h"

namespace {

using dmstest::HttpClient;
using dmstest::HttpResponse;

int OpenDescriptors(pid_t pid) {
  int count = 0;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count - 2;
}

class ConnectionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dmstest::MakeMedia(media_.path(), "long.mp3", "-f lavfi -i sine=frequency=440:duration=1"));
    {
      CDBManager library(inst_.data_dir());
      ASSERT_TRUE(library.AddFile("long.mp3", media_.path(), ""));  // ObjectID 4
    }
    // A file far larger than what the sockets buffer (sparse, so cheap):
    // a client that stops reading it leaves the answer unfinished.
    ASSERT_EQ(truncate((media_ / "long.mp3").c_str(), 1LL << 30), 0);
    ASSERT_TRUE(dmstest::StartServer(inst_, &server_));
    ASSERT_TRUE(server_.WaitForStdout("IP Address List: ")) << server_.Stderr();
    ASSERT_TRUE(dmstest::WaitUntil([&] { return (port_ = dmstest::ListeningPort()) != 0; }, 5000));
  }

  std::string Request(const std::string& method, const std::string& path,
                      const std::string& extra = "") const {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" +
           extra + "\r\n";
  }

  std::string BrowseRequest(const std::string& extra = "") const {
    const std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<s:Body><u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>0"
        "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>0"
        "</StartingIndex><RequestedCount>0</RequestedCount><SortCriteria></SortCriteria></u:Browse>"
        "</s:Body></s:Envelope>";
    return Request("POST", "/ContentDirectory/control",
                   "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\n"
                   "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra) +
           body;
  }

  dmstest::Installation inst_;
  dmstest::TempDir media_;
  dmstest::Process server_;
  uint16_t port_ = 0;
};

// Five clients that each hold a connection in their own way; a sixth is
// served all the same, the description and a Browse alike.
TEST_F(ConnectionsTest, FiveHoldersKeepNoSixthClientOut) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> holders;

  HttpClient idle(port_);  // kept alive after one answer
  ASSERT_TRUE(idle.Send(Request("GET", "/")));
  ASSERT_TRUE(idle.ReadResponse().complete);

  HttpClient never_reads(port_);
  ASSERT_TRUE(never_reads.Send(Request("GET", "/content/4/4.mp3")));

  holders.emplace_back([&] {  // polls the description on one connection
    HttpClient poller(port_);
    while (!stop && poller.Send(Request("GET", "/")) && poller.ReadResponse().complete) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  holders.emplace_back([&] {  // reads the file a little at a time
    HttpClient slow(port_);
    slow.Send(Request("GET", "/content/4/4.mp3"));
    while (!stop && !slow.ReadFor(100, 512).empty()) {
    }
  });
  holders.emplace_back([&] {  // sends a body a byte at a time
    HttpClient trickle(port_);
    trickle.Send(Request("POST", "/ContentDirectory/control", "Content-Length: 100000\r\n"));
    while (!stop && trickle.Send("x")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  });

  for (const std::string& request : {Request("GET", "/"), BrowseRequest()}) {
    HttpClient sixth;
    ASSERT_TRUE(sixth.Connect(port_));
    ASSERT_TRUE(sixth.Send(request));
    HttpResponse answer = sixth.ReadResponse(10000);
    EXPECT_TRUE(answer.complete);
    EXPECT_EQ(answer.status, 200);
  }
  stop = true;
  for (std::thread& holder : holders) holder.join();
}

// One address is served 16 connections at a time. The 17th is taken and
// waits, unread, until one of the 16 ends; another address is served
// meanwhile.
TEST_F(ConnectionsTest, The17thConnectionOfAnAddressWaitsAndIsThenServed) {
  std::vector<HttpClient> first(16);
  for (HttpClient& client : first) {
    ASSERT_TRUE(client.Connect(port_));
    ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\n"));  // a head in progress
  }
  HttpClient seventeenth;
  ASSERT_TRUE(seventeenth.Connect(port_));
  ASSERT_TRUE(seventeenth.Send(Request("GET", "/")));
  HttpClient other;
  ASSERT_TRUE(other.Connect(port_, "127.0.0.1", 5000, "127.0.0.2"));
  ASSERT_TRUE(other.Send(Request("GET", "/")));
  EXPECT_TRUE(other.ReadResponse().complete);
  EXPECT_TRUE(seventeenth.StaysSilent(500));
  first[0].Close();
  HttpResponse answer = seventeenth.ReadResponse(10000);
  EXPECT_TRUE(answer.complete);
  EXPECT_EQ(answer.status, 200);
}

// Answers after which the server closes say "Connection: close", and the
// connection closes after them: a request that asks for it (as Node's UPnP
// client does, also for an answer from the pool), requests framed two ways,
// and requests for a name that is not this machine's.
TEST_F(ConnectionsTest, AnswersThatEndTheConnectionSaySo) {
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
  } cases[] = {
      {"description, asked to close", Request("GET", "/", "Connection: close\r\n"), "HTTP/1.1 200 OK"},
      {"Browse, asked to close", BrowseRequest("Connection: close\r\n"), "HTTP/1.1 200 OK"},
      {"two lengths", Request("POST", "/ContentDirectory/control", "Content-Length: 1\r\nContent-Length: 2\r\n") + "ab",
       "HTTP/1.1 400 Bad Request"},
      {"description for another name",
       "GET / HTTP/1.1\r\nHost: evil.example:" + std::to_string(port_) + "\r\n\r\n", "HTTP/1.1 403 Forbidden"},
      {"Browse for another name", [&] {
         std::string r = BrowseRequest();
         return r.replace(r.find("127.0.0.1"), 9, "evil.example");
       }(), "HTTP/1.1 403 Forbidden"},
  };
  for (const Case& c : cases) {
    HttpClient client(port_);
    ASSERT_TRUE(client.Send(c.request)) << c.name;
    HttpResponse answer = client.ReadResponse(10000);
    EXPECT_EQ(answer.head.substr(0, c.status_line.size()), c.status_line) << c.name;
    EXPECT_EQ(answer.Field("Connection"), "close") << c.name;
    EXPECT_TRUE(client.WaitForClose(10000)) << c.name;
    if (c.status_line.find("403") != std::string::npos) {
      EXPECT_EQ(answer.body, "") << c.name;
    }
  }
}

// Thousands of connections that end in every way: closed at once, reset
// in the middle of a head, half closed, reset in the middle of a long
// answer. The server keeps serving, and once they are gone it holds no
// more descriptors than before.
TEST_F(ConnectionsTest, ConnectionsEndingInEveryWayLeaveNothingBehind) {
  HttpClient warm(port_);
  ASSERT_TRUE(warm.Send(Request("GET", "/content/4/4.mp3", "Range: bytes=0-99\r\n")));
  ASSERT_TRUE(warm.ReadResponse().complete);
  warm.Close();
  ASSERT_TRUE(dmstest::WaitUntil([&] { return dmstest::OpenConnections(port_) == 0; }, 10000, 10));
  const int before = OpenDescriptors(server_.pid());
  ASSERT_GT(before, 0);

  for (int i = 0; i < 2000; ++i) {
    HttpClient client;
    ASSERT_TRUE(client.Connect(port_)) << i;
    switch (i % 4) {
      case 0:
        break;
      case 1:
        client.Send("GET /cont");
        break;
      case 2:
        client.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
        shutdown(client.fd(), SHUT_WR);  // half closed, head unfinished
        break;
      case 3:
        client.Send(Request("GET", "/content/4/4.mp3"));
        client.ReadFor(2000, 1);
        break;
    }
    client.Close(i % 2 == 1);
  }
  HttpClient after(port_);
  ASSERT_TRUE(after.Send(Request("GET", "/")));
  EXPECT_TRUE(after.ReadResponse(10000).complete);
  after.Close();
  int now = -1;
  EXPECT_TRUE(dmstest::WaitUntil([&] {
    return dmstest::OpenConnections(port_) == 0 && (now = OpenDescriptors(server_.pid())) <= before;
  }, 20000, 20)) << now << " descriptors, " << before << " before";
}

}  // namespace
