#include "http/web_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/packet.h"
#include "runtime/chain.h"
#include "tests/support/http_client.h"
#include "tests/support/process.h"
#include "tests/support/test_clock.h"
#include "tests/support/wait_until.h"

namespace {

using dmstest::HttpClient;
using dmstest::HttpResponse;

// A web server on a chain of its own thread, with a receive handler that
// answers by path and records what it saw.
class WebServerTest : public ::testing::Test {
 protected:
  // How many connections the server takes at once.
  virtual int Capacity() const { return 5; }
  void SetUp() override {
    chain_ = QeshChain_Create();
    server_ = QeshWebServer_Create(chain_, Capacity(), 0, &WebServerTest::OnSession, this);
    port_ = QeshWebServer_GetPort(server_);
  }
  void Start() {
    thread_ = std::thread([this] { QeshChain_Start(chain_); });
  }
  void TearDown() override {
    for (std::thread& t : helpers_) t.join();
    QeshChain_Stop(chain_);
    if (thread_.joinable()) {
      thread_.join();
    } else {
      QeshChain_Start(chain_);  // runs no turn; frees the chain and its links
    }
    if (file_fd_ >= 0) close(file_fd_);
  }

  void Log(const std::string& event) {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back(event);
    logged_.notify_all();
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }
  // Waits until the server has made `count` sessions (connections taken).
  bool WaitForSessions(size_t count) {
    std::unique_lock<std::mutex> guard(mutex_);
    return logged_.wait_for(guard, std::chrono::seconds(60), [&] {
      return static_cast<size_t>(std::count(events_.begin(), events_.end(), "session")) >= count;
    });
  }
  // Waits until the server has read every byte the client sent, or has
  // answered or closed already, so that a time-out those bytes put off does
  // not come first when the clock moves.
  bool WaitUntilServerRead(const HttpClient& client) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(client.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
    return dmstest::WaitUntil([&] {
      pollfd answer{client.fd(), POLLIN, 0};
      return dmstest::ServerHasReadEverything(port_, ntohs(local.sin_port)) || poll(&answer, 1, 0) > 0;
    }, 60000);
  }

  static void OnSession(QeshWebSession* session, void* user) {
    static_cast<WebServerTest*>(user)->Log("session");
    session->on_receive = &WebServerTest::OnReceive;
    session->on_disconnect = [](QeshWebSession* ended) {
      ++static_cast<WebServerTest*>(ended->user)->disconnects_;
    };
  }

  static void OnReceive(QeshWebSession* session, QeshPacket* head, char* buffer, int* begin, int end,
                        int done) {
    auto* self = static_cast<WebServerTest*>(session->user);
    if (!done) return;  // take nothing before the end: the whole body comes last
    std::string path(head->path, static_cast<size_t>(head->path_length));
    std::string body(buffer + *begin, static_cast<size_t>(end - *begin));
    *begin = end;
    self->Log("request " + path);
    if (path == "/hello") {
      QeshWebSession_BeginResponse(session, 200, "OK", "\r\nContent-Type: text/plain", kQeshConstant);
      QeshWebSession_WriteBody(session, "hello", 5, kQeshConstant, 0);
      QeshWebSession_WriteBody(session, std::string(" world"), -1);
    } else if (path == "/echo") {
      QeshWebSession_BeginResponse(session, 200, "OK", nullptr, kQeshConstant);
      QeshWebSession_WriteBody(session, body, -1);
    } else if (path == "/packet") {
      QeshPacket* response = QeshPacket_New();
      QeshPacket_SetStatus(response, 200, "OK", 2);
      QeshPacket_AddField(response, "Content-Length", 14, "3", 1);
      QeshPacket_AddField(response, "X-Kind", 6, "packet", 6);
      QeshWebSession_SendPacket(session, response);
      QeshWebSession_WriteBody(session, "abc", 3, kQeshCopyIfQueued, -1);
    } else if (path == "/raw") {
      QeshWebSession_SendRaw(session, std::string("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n"), 0);
      QeshWebSession_SendRaw(session, "body", 4, kQeshConstant, -1);
    } else if (path == "/long-headers") {
      std::string headers = "\r\nX-Big: " + std::string(1700, 'b') + "\r\nno colon line\r\nX-Small: s";
      QeshWebSession_BeginResponse(session, 200, "OK", headers);
      QeshWebSession_WriteBody(session, nullptr, 0, kQeshConstant, -1);
    } else if (path == "/later") {
      // Answered from another thread, as the media transfer does.
      std::lock_guard<std::mutex> guard(self->mutex_);
      self->helpers_.emplace_back([self, held = QeshWebSessionRef(session)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        self->Log("answer /later");
        QeshWebSession_BeginResponse(held.get(), 200, "OK", nullptr, kQeshConstant);
        QeshWebSession_WriteBody(held.get(), "late", 4, kQeshConstant, -1);
      });
    } else if (path == "/other-thread") {
      // Answered from another thread at once: it races the chain thread,
      // which is still inside this call.
      std::lock_guard<std::mutex> guard(self->mutex_);
      self->helpers_.emplace_back([held = QeshWebSessionRef(session)] {
        QeshWebSession_SendRaw(held.get(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 40, kQeshConstant, -1);
      });
    } else if (path == "/file") {
      // 3 MiB of the test's file from offset 7, past what one write takes.
      QeshWebSession_SendRaw(session, std::string("HTTP/1.1 200 OK\r\nContent-Length: 3145728\r\n\r\n"), 0);
      QeshWebSession_SendFileBody(session, fcntl(self->file_fd_, F_DUPFD_CLOEXEC, 0), 7, 3 << 20, -1);
    } else if (path == "/zeros") {
      // A GiB, read as the connection takes it: a peer that stops reading
      // leaves it waiting.
      QeshWebSession_SendRaw(session, std::string("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n"), 0);
      QeshWebSession_SendFileBody(session, open("/dev/zero", O_RDONLY | O_CLOEXEC), 0, 1 << 30, -1);
    } else if (path == "/big") {
      QeshWebSession_BeginResponse(session, 200, "OK", nullptr, kQeshConstant);
      std::string block(1 << 20, 'x');
      for (int i = 0; i < 8; ++i) QeshWebSession_WriteBody(session, block, 0);
      QeshWebSession_WriteBody(session, nullptr, 0, kQeshConstant, -1);
    } else {
      QeshWebSession_SendRaw(session, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 46, kQeshConstant, -1);
    }
  }

  static void OnContent(QeshWebSession* session, QeshPacket* head, char*, int* begin, int end, int done,
                        void* user) {
    *begin = end;
    if (!done) return;
    auto* self = static_cast<WebServerTest*>(user);
    self->Log("content " + std::string(head->path, static_cast<size_t>(head->path_length)));
    QeshWebSession_SendRaw(session, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 38, kQeshConstant, -1);
  }

  // Sends a request on a connection of its own and returns everything until
  // the server closes. The clock moves on meanwhile, so that a close the
  // server leaves to its timers comes at once.
  std::string ExchangeUntilClose(const std::string& request) {
    HttpClient client;
    if (!client.Connect(port_) || !client.Send(request) || !WaitUntilServerRead(client)) return "";
    std::string reply;
    clock_.AdvanceUntil(chain_, [&] {
      reply += client.ReadFor(5);
      return client.closed();
    }, 60000);
    return reply;
  }
  // Moves the clock on until the server closes the client's connection.
  bool ClosesWithin(HttpClient* client, int clock_ms) {
    return clock_.AdvanceUntil(chain_, [&] { return client->WaitForClose(5); }, clock_ms);
  }

  dmstest::TestClock clock_;  // made before the chain, gone after it
  QeshChain* chain_ = nullptr;
  QeshWebServer* server_ = nullptr;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable logged_;
  std::vector<std::string> events_;
  std::vector<std::thread> helpers_;
  int file_fd_ = -1;
  std::atomic<int> disconnects_{0};  // sessions whose connection ended
};

constexpr char kGetHello[] = "GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n";

TEST_F(WebServerTest, PortIsPickedFromTheRandomRange) {
  EXPECT_GE(port_, 50000);
  EXPECT_LE(port_, 64999);
}

TEST_F(WebServerTest, KeepAliveServesTwoRequestsThenClosesWhenIdle) {
  Start();
  HttpClient client;
  ASSERT_TRUE(client.Connect(port_));
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client.Send(kGetHello));
    HttpResponse response = client.ReadResponse();
    ASSERT_TRUE(response.complete) << i;
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.chunked);
    EXPECT_EQ(response.Field("Content-Type"), "text/plain");
    EXPECT_EQ(response.body, "hello world");
  }
  EXPECT_TRUE(ClosesWithin(&client, 8000));
}

TEST_F(WebServerTest, SilentConnectionIsClosed) {
  Start();
  HttpClient client;
  ASSERT_TRUE(client.Connect(port_));
  EXPECT_TRUE(ClosesWithin(&client, 8000));
}

TEST_F(WebServerTest, Http10GetsARawBodyAndTheConnectionCloses) {
  Start();
  std::string reply = ExchangeUntilClose("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/plain\r\n\r\nhello world");
}

TEST_F(WebServerTest, ConnectionCloseGetsChunkedAnswerThenClose) {
  Start();
  std::string reply = ExchangeUntilClose("GET /hello HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply,
            "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n"
            "Content-Type: text/plain\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
}

TEST_F(WebServerTest, MissingHostIsRefusedAndTheConnectionStaysUsable) {
  Start();
  HttpClient client;
  ASSERT_TRUE(client.Connect(port_));
  ASSERT_TRUE(client.Send("GET /hello HTTP/1.1\r\n\r\n"));
  HttpResponse refused = client.ReadResponse(60000, true);
  EXPECT_EQ(refused.head, "HTTP/1.1 400 Bad Request (Missing Host Field)\r\n\r\n");
  ASSERT_TRUE(client.Send(kGetHello));
  EXPECT_EQ(client.ReadResponse().body, "hello world");
  EXPECT_EQ(Events(), (std::vector<std::string>{"session", "request /hello"}));
}

TEST_F(WebServerTest, HeadGetsHeadersAndNoChunks) {
  Start();
  std::string reply = ExchangeUntilClose("HEAD /hello HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply,
            "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n"
            "Content-Type: text/plain\r\n\r\n");
}

TEST_F(WebServerTest, FileBodyEndsTheExchangeAfterItsBytesAndHeadSendsNone) {
  char name[] = "/tmp/web_server_test_XXXXXX";
  file_fd_ = mkstemp(name);
  ASSERT_GE(file_fd_, 0);
  unlink(name);
  std::string bytes(4 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 / 7);
  ASSERT_EQ(write(file_fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  Start();
  HttpClient client;
  ASSERT_TRUE(client.Connect(port_));
  // The body does not follow a HEAD, and the connection serves on after it.
  ASSERT_TRUE(client.Send("HEAD /file HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  HttpResponse head = client.ReadResponse(60000, true);
  EXPECT_EQ(head.Field("Content-Length"), "3145728");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(client.Send("GET /file HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    HttpResponse response = client.ReadResponse();
    ASSERT_TRUE(response.complete) << i;
    EXPECT_TRUE(response.body == bytes.substr(7, 3 << 20)) << i;
  }
  ASSERT_TRUE(client.Send(kGetHello));
  EXPECT_EQ(client.ReadResponse().body, "hello world");
}

TEST_F(WebServerTest, ResponseWaysAndBodies) {
  Start();
  HttpClient client;
  ASSERT_TRUE(client.Connect(port_));

  ASSERT_TRUE(client.Send("GET /packet HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  HttpResponse packet = client.ReadResponse();
  EXPECT_TRUE(packet.chunked);
  EXPECT_EQ(packet.Field("Content-Length"), "");
  EXPECT_EQ(packet.Field("X-Kind"), "packet");
  EXPECT_EQ(packet.body, "abc");

  ASSERT_TRUE(client.Send("GET /raw HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  HttpResponse raw = client.ReadResponse();
  EXPECT_FALSE(raw.chunked);
  EXPECT_EQ(raw.body, "body");

  std::string body(100000, 'q');
  ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n" + body));
  EXPECT_EQ(client.ReadResponse().body, body);

  ASSERT_TRUE(client.Send(
      "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nWiki\r\n5\r\npedia\r\n0\r\n\r\n"));
  EXPECT_EQ(client.ReadResponse().body, "Wikipedia");

  ASSERT_TRUE(client.Send("GET /long-headers HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  HttpResponse folded = client.ReadResponse();
  EXPECT_EQ(folded.head.find("no colon"), std::string::npos);
  // The text after the colon (its blank included) is cut into 800-byte pieces.
  EXPECT_NE(folded.head.find("\r\nX-Big: " + std::string(799, 'b') + "\r\n " + std::string(800, 'b') + "\r\n " +
                             std::string(101, 'b') + "\r\nX-Small: s\r\n\r\n"),
            std::string::npos)
      << folded.head;

  ASSERT_TRUE(client.Send("GET http://127.0.0.1:" + std::to_string(port_) + "/hello HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  EXPECT_EQ(client.ReadResponse().body, "hello world");
}

TEST_F(WebServerTest, PipelinedRequestWaitsUntilTheResponseEnds) {
  Start();
  HttpClient client;
  ASSERT_TRUE(client.Connect(port_));
  ASSERT_TRUE(client.Send(std::string("GET /later HTTP/1.1\r\nHost: localhost\r\n\r\n") + kGetHello));
  EXPECT_EQ(client.ReadResponse().body, "late");
  EXPECT_EQ(client.ReadResponse().body, "hello world");
  EXPECT_EQ(Events(), (std::vector<std::string>{"session", "request /later", "answer /later", "request /hello"}));
}

TEST_F(WebServerTest, AnswersFromAnotherThreadNeverLeaveTheConnectionPaused) {
  Start();
  HttpClient client;
  ASSERT_TRUE(client.Connect(port_));
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(client.Send("GET /other-thread HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_EQ(client.ReadResponse().body, "ok") << i;
  }
}

TEST_F(WebServerTest, PrefixHandlerGetsThePathAfterItsSegment) {
  EXPECT_EQ(QeshWebServer_AddPrefixHandler(server_, "content", 7, &WebServerTest::OnContent, this), 0);
  EXPECT_EQ(QeshWebServer_AddPrefixHandler(server_, "content", 7, nullptr, nullptr), 1);
  Start();
  HttpClient client;
  ASSERT_TRUE(client.Connect(port_));
  for (const char* path : {"/content/a/b", "/content", "/contents/x", "/hello"}) {
    ASSERT_TRUE(client.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    EXPECT_TRUE(client.ReadResponse().complete) << path;
  }
  EXPECT_EQ(Events(), (std::vector<std::string>{"session", "content /a/b", "content ", "request /contents/x",
                                                "request /hello"}));
}

TEST_F(WebServerTest, SixthClientIsServedWhenOneOfFiveCloses) {
  Start();
  HttpClient busy[5];
  for (HttpClient& client : busy) ASSERT_TRUE(client.Connect(port_));
  // All five records are taken (well within their 3-second idle time); the
  // sixth client waits in the backlog.
  ASSERT_TRUE(WaitForSessions(5));
  ASSERT_EQ(Events().size(), 5u);
  HttpClient sixth;
  ASSERT_TRUE(sixth.Connect(port_));
  ASSERT_TRUE(sixth.Send(kGetHello));
  EXPECT_TRUE(sixth.StaysSilent(300));
  busy[2].Close();
  HttpResponse response = sixth.ReadResponse();
  EXPECT_TRUE(response.complete);
  EXPECT_EQ(response.body, "hello world");
}

TEST_F(WebServerTest, BadInputIsAnsweredAndTheConnectionClosed) {
  const std::string kBadRequest = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n";
  Start();
  struct Case {
    const char* name;
    std::string request;
    std::string answer;
  } cases[] = {
      {"one-word request line", "GARBAGE\r\n\r\n", kBadRequest},
      {"head too long", "GET / HTTP/1.1\r\nX: " + std::string(5000, 'x'),
       "HTTP/1.1 413 Request Too Big (MaxHeader=3072)\r\nConnection: close\r\n\r\n"},
      {"huge body announced", "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4000000000\r\n\r\n",
       "HTTP/1.1 413 Request Too Big\r\nConnection: close\r\n\r\n"},
      {"endless chunk extension",
       "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n1;" + std::string(6000, 'e'),
       kBadRequest},
      {"two content-lengths that differ",
       "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\nabc", kBadRequest},
      {"content-length and chunked",
       "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\n\r\n",
       kBadRequest},
      {"a coding before chunked",
       "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExchangeUntilClose(c.request), c.answer) << c.name;
  }
  // The server still serves.
  EXPECT_NE(ExchangeUntilClose("GET /hello HTTP/1.0\r\n\r\n").find("hello world"), std::string::npos);
}

TEST_F(WebServerTest, HeadSentOneByteAtATimeIsCutOffByTheHeadTime) {
  Start();
  HttpClient client;
  ASSERT_TRUE(client.Connect(port_));
  const std::string head = std::string("GET /hello HTTP/1.1\r\nHost: localhost\r\nX-Slow: ") + std::string(100, 's');
  bool closed = false;
  for (size_t i = 0; i < head.size() && !closed; ++i) {
    clock_.Advance(chain_, 200);
    closed = !client.Send(head.substr(i, 1)) || !client.StaysSilent(5);
  }
  EXPECT_TRUE(closed || ClosesWithin(&client, 5000));
  EXPECT_EQ(Events(), std::vector<std::string>{"session"});
}

TEST_F(WebServerTest, StalledRequestBodyIsCutOff) {
  Start();
  HttpClient client;
  ASSERT_TRUE(client.Connect(port_));
  ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 10\r\n\r\nab"));
  EXPECT_TRUE(ClosesWithin(&client, 30000));
  EXPECT_EQ(Events(), std::vector<std::string>{"session"});
}

TEST_F(WebServerTest, SurvivesResetsAndManyShortConnections) {
  Start();
  // A client that asks for a large answer and resets the connection while
  // it is being sent.
  for (int i = 0; i < 3; ++i) {
    HttpClient client;
    ASSERT_TRUE(client.Connect(port_));
    ASSERT_TRUE(client.Send("GET /big HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_FALSE(client.ReadFor(5000, 1).empty()) << "no answer began";
    client.Close(true);
  }
  for (int i = 0; i < 1000; ++i) {
    HttpClient client;
    ASSERT_TRUE(client.Connect(port_)) << i;
    if (i % 2 == 0) client.Send("GET /hel");
    client.Close(i % 3 == 0);
    // One at a time: a client faster than the server's accept fills the
    // backlog, and the kernel then drops connects for a second at a time.
    ASSERT_TRUE(WaitForSessions(static_cast<size_t>(3 + i + 1))) << i;
  }
  HttpClient client;
  ASSERT_TRUE(client.Connect(port_));
  ASSERT_TRUE(client.Send(kGetHello));
  EXPECT_EQ(client.ReadResponse().body, "hello world");
}

// A head has ten seconds from its first byte (more than the three a
// connection may idle before it), and no more.
TEST_F(WebServerTest, AHeadHasTenSecondsFromItsFirstByte) {
  Start();
  HttpClient slow;
  ASSERT_TRUE(slow.Connect(port_));
  ASSERT_TRUE(slow.Send("GET /hello HTTP/1.1\r\n"));
  ASSERT_TRUE(WaitForSessions(1));
  ASSERT_TRUE(WaitUntilServerRead(slow));
  for (int i = 0; i < 4; ++i) {
    clock_.Advance(chain_, 2000);
    ASSERT_TRUE(slow.StaysSilent(20)) << i;
  }
  ASSERT_TRUE(slow.Send("Host: localhost\r\n\r\n"));
  EXPECT_EQ(slow.ReadResponse().body, "hello world");

  HttpClient stuck;
  ASSERT_TRUE(stuck.Connect(port_));
  ASSERT_TRUE(stuck.Send("GET /hello HTTP/1.1\r\n"));
  ASSERT_TRUE(WaitForSessions(2));
  ASSERT_TRUE(WaitUntilServerRead(stuck));
  // The head's time begins when the server reads its first byte: no
  // sooner than the send, and before the connection's idle time is up.
  clock_.Advance(chain_, 2000);
  EXPECT_TRUE(stuck.StaysSilent(20));
  clock_.Advance(chain_, 7500);
  EXPECT_TRUE(stuck.StaysSilent(50));
  EXPECT_TRUE(ClosesWithin(&stuck, 11000));
}

// A body that keeps coming at the minimum rate is read however long it
// takes; one that falls below it is cut (StalledRequestBodyIsCutOff).
TEST_F(WebServerTest, BodyAtTheMinimumRateIsRead) {
  Start();
  HttpClient client;
  ASSERT_TRUE(client.Connect(port_));
  const std::string body(30000, 'b');
  ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 30000\r\n\r\n" +
                          body.substr(0, 12000)));
  ASSERT_TRUE(WaitUntilServerRead(client));
  clock_.Advance(chain_, 9000);
  ASSERT_TRUE(client.StaysSilent(50));
  ASSERT_TRUE(client.Send(body.substr(12000, 12000)));
  ASSERT_TRUE(WaitUntilServerRead(client));
  clock_.Advance(chain_, 9000);
  ASSERT_TRUE(client.StaysSilent(50));
  ASSERT_TRUE(client.Send(body.substr(24000)));
  EXPECT_EQ(client.ReadResponse().body, body);
}

// When every record is taken and another client comes, the connection that
// has idled longest between requests makes room; a head in progress or an
// answer being written (here to a peer that reads nothing) never does.
TEST_F(WebServerTest, WhenRecordsRunShortTheLongestIdleConnectionGoes) {
  Start();
  HttpClient kept[5];
  for (HttpClient& client : kept) {
    ASSERT_TRUE(client.Connect(port_));
    ASSERT_TRUE(client.Send(kGetHello));
    ASSERT_TRUE(client.ReadResponse().complete);
    clock_.Advance(chain_, 10);  // an order of idleness
  }
  HttpClient sixth;
  ASSERT_TRUE(sixth.Connect(port_));
  ASSERT_TRUE(sixth.Send(kGetHello));
  EXPECT_EQ(sixth.ReadResponse().body, "hello world");
  EXPECT_TRUE(kept[0].WaitForClose(5000));
  for (int i = 1; i < 5; ++i) EXPECT_FALSE(kept[i].closed()) << i;
  sixth.Close();

  // Now records busy with a head and with answers in progress.
  kept[0].Close();
  for (int i = 1; i < 5; ++i) kept[i].Close();
  ASSERT_TRUE(dmstest::WaitUntil([&] { return QeshWebServer_GetOpenCount(server_) == 0; }));
  HttpClient busy[5];
  ASSERT_TRUE(busy[0].Connect(port_));
  ASSERT_TRUE(busy[0].Send("GET /hello HTTP/1.1\r\nHost: localhost\r\n"));
  for (int i = 1; i < 5; ++i) {
    ASSERT_TRUE(busy[i].Connect(port_));
    ASSERT_TRUE(busy[i].Send("GET /big HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  }
  HttpClient seventh;
  ASSERT_TRUE(seventh.Connect(port_));
  ASSERT_TRUE(seventh.Send(kGetHello));
  EXPECT_TRUE(seventh.StaysSilent(300));
  busy[3].Close(true);
  EXPECT_EQ(seventh.ReadResponse().body, "hello world");
  for (int i : {0, 1, 2, 4}) EXPECT_FALSE(busy[i].closed()) << i;
}

// A peer that stopped reading keeps its record while nobody needs it; when
// records run short, the longest stalled connection of an address holding
// more than its share makes room.
TEST_F(WebServerTest, StalledPeersOfAnAddressOverItsShareMakeRoom) {
  Start();
  HttpClient stalled[4];
  for (HttpClient& client : stalled) {
    ASSERT_TRUE(client.Connect(port_, "127.0.0.1", 5000, "127.0.0.2"));
    ASSERT_TRUE(client.Send("GET /zeros HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_FALSE(client.ReadFor(5000, 1).empty());  // the answer began
  }
  HttpClient other;  // another address, its head in progress
  ASSERT_TRUE(other.Connect(port_, "127.0.0.1", 5000, "127.0.0.3"));
  ASSERT_TRUE(other.Send("GET /hello HTTP/1.1\r\n"));
  ASSERT_TRUE(WaitForSessions(5));
  ASSERT_TRUE(WaitUntilServerRead(other));
  clock_.Advance(chain_, 2500);
  ASSERT_TRUE(other.StaysSilent(20));
  ASSERT_EQ(disconnects_.load(), 0);  // nothing ended before the newcomer

  HttpClient newcomer;
  ASSERT_TRUE(newcomer.Connect(port_, "127.0.0.1", 5000, "127.0.0.4"));
  ASSERT_TRUE(newcomer.Send(kGetHello));
  EXPECT_EQ(newcomer.ReadResponse().body, "hello world");
  EXPECT_EQ(disconnects_.load(), 1);  // one of the stalled: the others are all open
  EXPECT_TRUE(other.StaysSilent(20));
}

// A server for many clients at once.
class WideWebServerTest : public WebServerTest {
 protected:
  int Capacity() const override { return 64; }
};

// One address is served 16 connections at a time: the 17th is taken but not
// read until one of the 16 ends. Another address is served meanwhile.
TEST_F(WideWebServerTest, The17thConnectionOfAnAddressWaitsForOneOfTheFirst16) {
  Start();
  std::vector<HttpClient> first(16);
  for (HttpClient& client : first) {
    ASSERT_TRUE(client.Connect(port_));
    ASSERT_TRUE(client.Send("GET /hello HTTP/1.1\r\n"));  // a head in progress
  }
  HttpClient seventeenth;
  ASSERT_TRUE(seventeenth.Connect(port_));
  ASSERT_TRUE(seventeenth.Send(kGetHello));
  HttpClient other;
  ASSERT_TRUE(other.Connect(port_, "127.0.0.1", 5000, "127.0.0.2"));
  ASSERT_TRUE(other.Send(kGetHello));
  EXPECT_EQ(other.ReadResponse().body, "hello world");
  EXPECT_TRUE(seventeenth.StaysSilent(300));
  first[5].Close();
  EXPECT_EQ(seventeenth.ReadResponse().body, "hello world");
}

// A TV fetching a grid of thumbnails opens 24 connections at once and sends
// a request on each: all are answered without any connection timing out
// (the clock stands still), those that wait taking the places of the
// answered ones.
TEST_F(WideWebServerTest, TwentyFourConnectionsOfOneAddressAreAllAnswered) {
  Start();
  std::vector<HttpClient> grid(24);
  for (HttpClient& client : grid) {
    ASSERT_TRUE(client.Connect(port_));
    ASSERT_TRUE(client.Send(kGetHello));
  }
  int answered = 0;
  for (HttpClient& client : grid) answered += client.ReadResponse().body == "hello world" ? 1 : 0;
  EXPECT_EQ(answered, 24);
}

// Requests for another name are refused before any handler or prefix
// handler sees them, and the connection is closed; names and addresses of
// this machine pass (http/host_check.h has every spelling).
TEST_F(WebServerTest, RequestsForAnotherHostAreRefused) {
  ASSERT_EQ(QeshWebServer_AddPrefixHandler(server_, "content", 7, &WebServerTest::OnContent, this), 0);
  QeshWebServer_SetLocalAddresses(server_, {inet_addr("10.213.0.9")});
  Start();
  const std::string kForbidden = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  for (const char* request :
       {"GET /hello HTTP/1.1\r\nHost: evil.example\r\n\r\n",
        "GET /content/a HTTP/1.1\r\nHost: evil.example:80\r\n\r\n",
        "POST /echo HTTP/1.1\r\nHost: 10.213.0.8\r\nContent-Length: 3\r\n\r\nabc",
        "GET /hello HTTP/1.0\r\nHost: localhost.evil.example\r\n\r\n",
        "GET /hello HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n"}) {
    EXPECT_EQ(ExchangeUntilClose(request), kForbidden) << request;
  }
  EXPECT_EQ(Events(), std::vector<std::string>(5, "session"));
  HttpClient client;
  ASSERT_TRUE(client.Connect(port_));
  for (const char* host : {"10.213.0.9:1234", "127.0.0.1", "LOCALHOST."}) {
    ASSERT_TRUE(client.Send(std::string("GET /hello HTTP/1.1\r\nHost: ") + host + "\r\n\r\n"));
    EXPECT_EQ(client.ReadResponse().body, "hello world") << host;
  }
  ASSERT_TRUE(client.Send("GET /hello HTTP/1.0\r\n\r\n"));  // none at all: HTTP/1.0 may
  EXPECT_EQ(client.ReadResponse().body, "hello world");
}

}  // namespace
