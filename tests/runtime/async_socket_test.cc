#include "runtime/async_socket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/async_server_socket.h"
#include "runtime/chain.h"
#include "runtime/timer.h"
#include "tests/support/http_client.h"
#include "tests/support/test_clock.h"
#include "tests/support/wait_until.h"

namespace {

using dmstest::HttpClient;

// Counts the chain's turns, so a test can tell whether two deliveries
// happened in the same one.
class TurnCounter : public ChainLink {
 public:
  void PreSelect(QeshSocketSet*, QeshSocketSet*, QeshSocketSet*, int*) override { ++turns; }
  std::atomic<int> turns{0};
};

// A listening socket whose owner takes newline-ended messages one per call,
// on a chain of its own thread.
class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    current_ = this;
    chain_ = QeshChain_Create();
    counter_ = new TurnCounter;
    QeshChain_AddLink(chain_, counter_);
    server_ = QeshAsyncServerSocket_Create(chain_, 2, 0, 64, OnConnect, OnDisconnect, OnReceive,
                                           OnInterrupt, OnSendOK);
    port_ = QeshAsyncServerSocket_GetPortNumber(server_);
  }
  void Start() { thread_ = std::thread([this] { QeshChain_Start(chain_); }); }
  // Ends the chain; its records are gone afterwards.
  void StopChain() {
    if (chain_ == nullptr) return;
    QeshChain_Stop(chain_);
    if (thread_.joinable()) {
      thread_.join();
    } else {
      QeshChain_Start(chain_);  // runs no turn; frees the chain and its links
    }
    chain_ = nullptr;
  }
  void TearDown() override {
    StopChain();
    current_ = nullptr;
  }

  void Log(const std::string& event) {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back(event);
    changed_.notify_all();
  }
  // Waits until the connection's data was offered `count` times.
  bool WaitForOffers(size_t count) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, std::chrono::seconds(5), [&] { return offers_.size() >= count; });
  }
  // Waits until `count` events were logged; returns them.
  std::vector<std::string> WaitForEvents(size_t count, int timeout_ms = 5000) {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return events_.size() >= count; });
    return events_;
  }

  static void OnConnect(QeshAsyncServerSocket*, QeshAsyncSocket* connection, void** user) {
    current_->connection_ = connection;
    current_->Log("connect");
  }
  static void OnDisconnect(QeshAsyncServerSocket*, QeshAsyncSocket*, void*) { current_->Log("disconnect"); }
  static void OnInterrupt(QeshAsyncServerSocket*, QeshAsyncSocket*, void*) {}
  static void OnSendOK(QeshAsyncServerSocket*, QeshAsyncSocket*, void*) { ++current_->send_oks_; }
  static void OnReceive(QeshAsyncServerSocket*, QeshAsyncSocket* connection, char* buffer, int* consumed,
                        int available, QeshAsyncServerSocket_OnInterrupt*, void**, int* pause) {
    SocketTest* self = current_;
    {
      std::lock_guard<std::mutex> guard(self->mutex_);
      self->offers_.push_back(available);
      self->changed_.notify_all();
    }
    const char* newline = static_cast<const char*>(memchr(buffer, '\n', static_cast<size_t>(available)));
    if (newline == nullptr) return;
    std::string message(buffer, static_cast<size_t>(newline - buffer));
    *consumed = static_cast<int>(newline - buffer) + 1;
    self->Log(message + "@" + std::to_string(self->counter_->turns.load()));
    if (message == "pause") *pause = 1;
    if (message == "close") {
      QeshAsyncSocket_Disconnect(connection);
      QeshAsyncSocket_Disconnect(connection);  // the second does nothing
    }
  }

  static SocketTest* current_;
  dmstest::TestClock clock_;  // made before the chain, gone after it
  QeshChain* chain_ = nullptr;
  TurnCounter* counter_ = nullptr;
  QeshAsyncServerSocket* server_ = nullptr;
  std::atomic<QeshAsyncSocket*> connection_{nullptr};
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<int> offers_;  // guarded by mutex_
  std::atomic<int> send_oks_{0};
};

SocketTest* SocketTest::current_ = nullptr;

std::string Message(const std::string& event) { return event.substr(0, event.find('@')); }
std::string Turn(const std::string& event) { return event.substr(event.find('@') + 1); }

// Reads until `count` bytes have come, or nothing more comes for idle_ms.
std::string ReadBytes(HttpClient& client, size_t count, int idle_ms = 200) {
  std::string received;
  while (received.size() < count) {
    std::string more = client.ReadUntilClose(idle_ms);
    if (more.empty()) break;
    received += more;
  }
  return received;
}

TEST_F(SocketTest, TwoMessagesInOneReadAreDeliveredInTheSameTurn) {
  EXPECT_GE(port_, 50000);
  EXPECT_LE(port_, 64999);
  Start();
  HttpClient client;
  ASSERT_TRUE(client.Connect(port_));
  ASSERT_TRUE(client.Send("one\ntwo\n"));
  std::vector<std::string> events = WaitForEvents(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(Message(events[1]), "one");
  EXPECT_EQ(Message(events[2]), "two");
  EXPECT_EQ(Turn(events[1]), Turn(events[2]));
}

TEST_F(SocketTest, SplitMessageIsOfferedAgainUntilWhole) {
  Start();
  HttpClient client;
  ASSERT_TRUE(client.Connect(port_));
  size_t offered = 0;
  for (const char* piece : {"ab", "cd", "ef\n"}) {
    ASSERT_TRUE(client.Send(piece));
    ASSERT_TRUE(WaitForOffers(++offered));  // each piece arrives on its own
  }
  std::vector<std::string> events = WaitForEvents(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Message(events[1]), "abcdef");
  StopChain();
  EXPECT_EQ(offers_, (std::vector<int>{2, 4, 7}));
}

TEST_F(SocketTest, PausedDeliveryResumesFromAnotherThread) {
  Start();
  HttpClient client;
  ASSERT_TRUE(client.Connect(port_));
  ASSERT_TRUE(client.Send("pause\nafter\n"));
  std::vector<std::string> events = WaitForEvents(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Message(events[1]), "pause");
  // Nothing more comes while paused, not even with new bytes.
  ASSERT_TRUE(client.Send("later\n"));
  EXPECT_EQ(WaitForEvents(3, 300).size(), 2u);
  std::thread([this] {
    Log("resume");
    QeshAsyncSocket_Resume(connection_.load());
  }).join();
  events = WaitForEvents(5);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(Message(events[3]), "after");
  EXPECT_EQ(Message(events[4]), "later");
}

TEST_F(SocketTest, ClosingInsideTheCallbackEndsDeliveryAndReportsOnce) {
  Start();
  HttpClient client;
  ASSERT_TRUE(client.Connect(port_));
  ASSERT_TRUE(client.Send("close\nnever\n"));
  EXPECT_TRUE(client.WaitForClose(5000));
  std::vector<std::string> events = WaitForEvents(4, 300);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(Message(events[1]), "close");
  EXPECT_EQ(events[2], "disconnect");
}

TEST_F(SocketTest, CopiedSendsSurviveTheCallersBufferOnASlowPeer) {
  Start();
  HttpClient client;
  ASSERT_TRUE(client.Connect(port_));
  ASSERT_EQ(WaitForEvents(1).size(), 1u);
  // The peer reads nothing yet: most of this must be queued, and every
  // piece is sent from the same buffer, overwritten after each call.
  constexpr int kPieces = 64;
  constexpr size_t kPiece = 65536;
  std::vector<int> results;
  {
    std::vector<char> buffer(kPiece);
    for (int i = 0; i < kPieces; ++i) {
      memset(buffer.data(), 'A' + i % 26, kPiece);
      results.push_back(QeshAsyncSocket_Send(connection_.load(), buffer.data(), kPiece, kQeshCopyIfQueued));
      memset(buffer.data(), '#', kPiece);
    }
  }
  EXPECT_EQ(results.back(), kQeshSendQueued);
  std::string received = ReadBytes(client, kPieces * kPiece);
  std::string expected;
  for (int i = 0; i < kPieces; ++i) expected.append(kPiece, static_cast<char>('A' + i % 26));
  EXPECT_TRUE(received == expected);
}

// A peer that stops reading is let go after 60 seconds in which it took
// nothing; taking a little now and then keeps it.
TEST_F(SocketTest, APeerThatStopsReadingIsClosedAfterAMinuteWithoutProgress) {
  Start();
  HttpClient client;
  ASSERT_TRUE(client.Connect(port_));
  ASSERT_EQ(WaitForEvents(1).size(), 1u);
  ASSERT_EQ(QeshAsyncSocket_Send(connection_.load(), std::string(64 << 20, 'x')), kQeshSendQueued);
  // The kernels move bytes in real time while the test's clock leaps: the
  // clock moves only once the client's side holds still, full.
  auto settled = [&] {
    int before = -1;
    return dmstest::WaitUntil([&] {
      int now = 0;
      ioctl(client.fd(), FIONREAD, &now);
      const bool still = now == before;
      before = now;
      return still;
    }, 60000, 250);
  };
  ASSERT_TRUE(settled());
  auto disconnected = [&] { return WaitForEvents(2, 5).size() >= 2; };
  // The clock runs on with real time too: each check that nothing closed
  // leaves a loaded machine tens of seconds of it.
  EXPECT_FALSE(clock_.AdvanceUntil(chain_, disconnected, 40000, 5000));
  ASSERT_FALSE(client.ReadFor(2000, 1 << 20).empty());
  // The peer took bytes: progress. Without it the next 30 s would make 70 s
  // without progress.
  ASSERT_TRUE(settled());
  ASSERT_TRUE(dmstest::WaitUntil(
      [&] { return QeshAsyncSocket_GetSendStallMs(connection_.load()) < 10000; }, 60000));
  EXPECT_FALSE(clock_.AdvanceUntil(chain_, disconnected, 30000, 5000));
  // Another 100 s without progress: closed at the next look.
  clock_.Advance(chain_, 100000);
  std::vector<std::string> events = WaitForEvents(2, 60000);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events.back(), "disconnect");
}

// A temporary file of patterned bytes, removed at the end of the test.
class PatternFile {
 public:
  explicit PatternFile(size_t size, int seed = 0) {
    char name[] = "/tmp/async_socket_test_XXXXXX";
    fd_ = mkstemp(name);
    unlink(name);
    bytes_.resize(size);
    for (size_t i = 0; i < size; ++i) {
      bytes_[i] = static_cast<char>('a' + (i * 7 + i / 4096 + static_cast<size_t>(seed)) % 26);
    }
    if (fd_ >= 0) {
      EXPECT_EQ(write(fd_, bytes_.data(), size), static_cast<ssize_t>(size));
    }
  }
  ~PatternFile() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }
  int Dup() const { return fcntl(fd_, F_DUPFD_CLOEXEC, 0); }
  std::string Slice(size_t offset, size_t length) const { return bytes_.substr(offset, length); }

 private:
  int fd_ = -1;
  std::string bytes_;
};

int OpenDescriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

TEST_F(SocketTest, FileRangesGoOutInOrderWithByteSendsAndTheirDescriptorsClose) {
  Start();
  HttpClient client;
  ASSERT_TRUE(client.Connect(port_));
  ASSERT_EQ(WaitForEvents(1).size(), 1u);
  PatternFile file(8 << 20);
  ASSERT_GE(file.fd(), 0);
  const int descriptors = OpenDescriptors();
  // The peer reads nothing yet, so the big range is written in parts, partly
  // by the chain, while later sends wait behind it.
  QeshAsyncSocket* connection = connection_.load();
  EXPECT_EQ(QeshAsyncSocket_Send(connection, std::string("head|")), kQeshSendDone);
  EXPECT_EQ(QeshAsyncSocket_SendFile(connection, file.Dup(), 1000, 6 << 20), kQeshSendQueued);
  EXPECT_EQ(QeshAsyncSocket_Send(connection, "|mid|", 5, kQeshCopyIfQueued), kQeshSendQueued);
  EXPECT_EQ(QeshAsyncSocket_SendFile(connection, file.Dup(), 0, 10), kQeshSendQueued);
  EXPECT_EQ(QeshAsyncSocket_SendFile(connection, file.Dup(), 5, 0), kQeshSendQueued);
  EXPECT_EQ(QeshAsyncSocket_Send(connection, std::string("|tail")), kQeshSendQueued);
  const std::string expected =
      "head|" + file.Slice(1000, 6 << 20) + "|mid|" + file.Slice(0, 10) + "|tail";
  std::string received = ReadBytes(client, expected.size());
  EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size();
  EXPECT_EQ(QeshAsyncSocket_GetPendingBytes(connection), 0);
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST_F(SocketTest, RangesOfTwoFilesAtTheSameOffsetsEachSendTheirOwnBytes) {
  Start();
  HttpClient client;
  ASSERT_TRUE(client.Connect(port_));
  ASSERT_EQ(WaitForEvents(1).size(), 1u);
  PatternFile first(1 << 20, 0);
  PatternFile second(1 << 20, 13);
  ASSERT_GE(first.fd(), 0);
  ASSERT_GE(second.fd(), 0);
  // The peer reads nothing yet, so each range is written in parts as it
  // drains; the second starts where the first did.
  QeshAsyncSocket* connection = connection_.load();
  std::string filler(8 << 20, '.');
  QeshAsyncSocket_Send(connection, filler);
  EXPECT_EQ(QeshAsyncSocket_SendFile(connection, first.Dup(), 0, 300000), kQeshSendQueued);
  EXPECT_EQ(QeshAsyncSocket_SendFile(connection, second.Dup(), 0, 300000), kQeshSendQueued);
  const std::string expected = filler + first.Slice(0, 300000) + second.Slice(0, 300000);
  std::string received = ReadBytes(client, expected.size());
  EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size();
}

// Reads exactly `count` bytes off fd; the milliseconds it took, or -1.
double MillisecondsToRead(int fd, size_t count, std::string* into) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<char> buffer(1 << 16);
  while (into->size() < count) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 5000) <= 0) return -1;
    ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    if (got <= 0) return -1;
    into->append(buffer.data(), static_cast<size_t>(got));
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(SocketTest, ARangeWithMoreToComeLeavesWithTheNextSendNotAfterTheKernelsDelay) {
  Start();
  HttpClient client;
  ASSERT_TRUE(client.Connect(port_));
  ASSERT_EQ(WaitForEvents(1).size(), 1u);
  PatternFile file(1 << 20);
  ASSERT_GE(file.fd(), 0);
  QeshAsyncSocket* connection = connection_.load();
  // A range that announces more leaves its tail (short of a whole segment)
  // in the kernel; the next send, a last range or plain bytes, lets it go
  // at once rather than after the kernel's 200 ms. Best of three rounds, so
  // that a loaded machine cannot fail it.
  std::string expected;
  std::string received;
  double fastest_range = 1e9;
  double fastest_bytes = 1e9;
  for (int round = 0; round < 3; ++round) {
    QeshAsyncSocket_SendFile(connection, file.Dup(), 0, 100001, 0, true);
    QeshAsyncSocket_SendFile(connection, file.Dup(), 100001, 7, 0, false);
    expected += file.Slice(0, 100008);
    double ms = MillisecondsToRead(client.fd(), expected.size(), &received);
    ASSERT_GE(ms, 0);
    fastest_range = std::min(fastest_range, ms);

    QeshAsyncSocket_SendFile(connection, file.Dup(), 5, 100001, 0, true);
    QeshAsyncSocket_Send(connection, std::string("|head"));
    expected += file.Slice(5, 100001) + "|head";
    ms = MillisecondsToRead(client.fd(), expected.size(), &received);
    ASSERT_GE(ms, 0);
    fastest_bytes = std::min(fastest_bytes, ms);
  }
  EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size();
  EXPECT_LT(fastest_range, 150);
  EXPECT_LT(fastest_bytes, 150);
}

TEST_F(SocketTest, GatheredSendsAreJoinedAndLeaveInOrderWhenGatheringEnds) {
  Start();
  HttpClient client;
  ASSERT_TRUE(client.Connect(port_));
  ASSERT_EQ(WaitForEvents(1).size(), 1u);
  PatternFile file(5000);
  ASSERT_GE(file.fd(), 0);
  QeshAsyncSocket* connection = connection_.load();

  QeshAsyncSocket_GatherSends(connection, 1);
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    // The caller's buffer is gone once the call returns.
    std::string piece = "piece" + std::to_string(i) + "|";
    EXPECT_EQ(QeshAsyncSocket_Send(connection, piece.data(), piece.size(), kQeshCopyIfQueued),
              kQeshSendQueued);
    expected += piece;
  }
  EXPECT_EQ(QeshAsyncSocket_GetPendingBytes(connection), static_cast<int64_t>(expected.size()));
  // The chain leaves them to their sender, however often it turns.
  for (int i = 0; i < 3; ++i) QeshChain_Wake(chain_);
  EXPECT_TRUE(client.StaysSilent(200));
  // A file range keeps its place between gathered bytes.
  EXPECT_EQ(QeshAsyncSocket_SendFile(connection, file.Dup(), 100, 1000), kQeshSendQueued);
  expected += file.Slice(100, 1000);
  EXPECT_EQ(QeshAsyncSocket_Send(connection, std::string("after|")), kQeshSendQueued);
  expected += "after|";
  // Reaching the bound writes what was gathered there and then.
  std::string big(kQeshGatherLimit, 'x');
  EXPECT_NE(QeshAsyncSocket_Send(connection, big), kQeshSendFailed);
  expected += big;
  EXPECT_LT(QeshAsyncSocket_GetPendingBytes(connection), static_cast<int64_t>(expected.size()));
  EXPECT_EQ(QeshAsyncSocket_Send(connection, "|end", 4, kQeshConstant), kQeshSendQueued);
  expected += "|end";
  // What is left goes now or with the chain's help, never lost.
  EXPECT_NE(QeshAsyncSocket_GatherSends(connection, 0), kQeshSendFailed);

  std::string received = ReadBytes(client, expected.size(), 500);
  EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size();
  EXPECT_EQ(QeshAsyncSocket_GetPendingBytes(connection), 0);
  // Gathering is over: a send on an idle connection is written at once.
  EXPECT_EQ(QeshAsyncSocket_Send(connection, std::string("now")), kQeshSendDone);
}

TEST_F(SocketTest, AFileRangeThatCannotCompleteFailsTheConnectionAndClosesItsFile) {
  Start();
  PatternFile file(100000);
  ASSERT_GE(file.fd(), 0);
  // Count only once the chain thread is past its start-up, which may hold
  // descriptors of its own for a moment.
  ASSERT_TRUE(dmstest::WaitUntil([&] {
    QeshChain_Wake(chain_);
    return counter_->turns.load() >= 2;
  }));
  const int descriptors = OpenDescriptors();
  {
    // The file ends before the promised bytes: the peer gets what there is,
    // then the connection closes rather than hang.
    HttpClient client;
    ASSERT_TRUE(client.Connect(port_));
    ASSERT_EQ(WaitForEvents(1).size(), 1u);
    QeshAsyncSocket_SendFile(connection_.load(), file.Dup(), 0, 100000 + 5000);
    std::string received = client.ReadUntilClose(5000);
    EXPECT_TRUE(received == file.Slice(0, 100000)) << received.size();
    EXPECT_EQ(WaitForEvents(2).back(), "disconnect");
  }
  {
    // A range still queued when the connection goes is dropped with it.
    HttpClient client;
    ASSERT_TRUE(client.Connect(port_));
    ASSERT_EQ(WaitForEvents(3).size(), 3u);
    QeshAsyncSocket* connection = connection_.load();
    for (int i = 0; i < 200; ++i) QeshAsyncSocket_SendFile(connection, file.Dup(), 0, 100000);
    EXPECT_GT(QeshAsyncSocket_GetPendingBytes(connection), 0);
    QeshAsyncSocket_Disconnect(connection);
    EXPECT_EQ(WaitForEvents(4).back(), "disconnect");
    EXPECT_EQ(QeshAsyncSocket_SendFile(connection, file.Dup(), 0, 10), kQeshSendFailed);
  }
  EXPECT_EQ(OpenDescriptors(), descriptors);
}

TEST_F(SocketTest, AWaitingSenderWritesAFileRangeItselfOrHandsTheRestToTheChain) {
  Start();
  PatternFile file(16 << 20);
  ASSERT_GE(file.fd(), 0);
  using Clock = std::chrono::steady_clock;
  {
    // A peer that reads as fast as it can: the sender writes every byte
    // itself, so the chain, however often it turns, has nothing to report.
    HttpClient client;
    ASSERT_TRUE(client.Connect(port_));
    ASSERT_EQ(WaitForEvents(1).size(), 1u);
    std::string received;
    std::thread reader([&] { received = ReadBytes(client, 16u << 20); });
    std::atomic<bool> sending{true};
    std::thread waker([&] {
      while (sending.load()) {
        QeshChain_Wake(chain_);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    // The wait is generous: it ends as soon as the reader has everything,
    // and a loaded machine with a sanitizer build may take many seconds.
    EXPECT_EQ(QeshAsyncSocket_SendFile(connection_.load(), file.Dup(), 0, 16 << 20, 120000),
              kQeshSendDone);
    sending = false;
    waker.join();
    reader.join();
    EXPECT_TRUE(received == file.Slice(0, 16 << 20)) << received.size();
    // Two whole turns more: whatever the chain had to report is out.
    const int turns = counter_->turns.load();
    ASSERT_TRUE(dmstest::WaitUntil([&] {
      QeshChain_Wake(chain_);
      return counter_->turns.load() >= turns + 3;
    }));
    EXPECT_EQ(send_oks_.load(), 0);
  }
  ASSERT_EQ(WaitForEvents(2).back(), "disconnect");
  {
    // A peer that reads nothing: the wait runs out, the chain writes the rest
    // once the peer reads, and reports it.
    HttpClient client;
    ASSERT_TRUE(client.Connect(port_));
    ASSERT_EQ(WaitForEvents(3).size(), 3u);
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(QeshAsyncSocket_SendFile(connection_.load(), file.Dup(), 100, (16 << 20) - 100, 200),
              kQeshSendQueued);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
    std::string received = ReadBytes(client, (16u << 20) - 100, 500);
    EXPECT_TRUE(received == file.Slice(100, (16 << 20) - 100)) << received.size();
    dmstest::WaitUntil([&] { return send_oks_.load() != 0; }, 2000);
    EXPECT_EQ(send_oks_.load(), 1);
  }
  ASSERT_EQ(WaitForEvents(4).back(), "disconnect");
  {
    // The peer resets the connection during the wait: the sender learns of
    // it at once, not at the end of the wait.
    HttpClient client;
    ASSERT_TRUE(client.Connect(port_));
    ASSERT_EQ(WaitForEvents(5).size(), 5u);
    std::thread closer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      client.Close(true);
    });
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(QeshAsyncSocket_SendFile(connection_.load(), file.Dup(), 0, 16 << 20, 20000),
              kQeshSendFailed);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(10000));
    closer.join();
    EXPECT_EQ(WaitForEvents(6).back(), "disconnect");
  }
}

// Outgoing connections: socket records of their own connecting to the
// listening socket, and to a port where nothing listens.
struct Outgoing {
  QeshAsyncSocket* to_server;
  QeshAsyncSocket* to_nowhere;
  uint16_t port;
  std::atomic<int> good{0};
  std::atomic<int> refused{0};
  std::atomic<int> queued_send{99};
  TurnCounter* counter;

  static void OnData(QeshAsyncSocket*, char*, int* consumed, int available, QeshAsyncSocket_OnInterrupt*,
                     void**, int*) {
    *consumed = available;
  }
  static void OnConnect(QeshAsyncSocket*, int result, void* user) {
    static_cast<std::atomic<int>*>(user)->store(result == -1 ? 1 : 2);
  }
  // On the chain thread, once the listening socket listens (it starts to in
  // the chain's first turn).
  static void Begin(void* data) {
    auto* self = static_cast<Outgoing*>(data);
    if (self->counter->turns < 2) {
      QeshTimer_Add(QeshChain_GetTimer(QeshAsyncSocket_GetChain(self->to_server)), self, 0, Begin, nullptr);
      return;
    }
    uint32_t loopback = htonl(INADDR_LOOPBACK);
    QeshAsyncSocket_ConnectTo(self->to_server, 0, loopback, self->port, nullptr, &self->good);
    // Bytes sent while the connect is in progress wait for it.
    self->queued_send = QeshAsyncSocket_Send(self->to_server, std::string("hello\n"));
    QeshAsyncSocket_ConnectTo(self->to_nowhere, 0, loopback, static_cast<uint16_t>(self->port ^ 1), nullptr,
                              &self->refused);
  }
};

TEST_F(SocketTest, OutgoingConnectReportsSuccessAndRefusal) {
  Outgoing outgoing;
  outgoing.port = port_;
  outgoing.counter = counter_;
  outgoing.to_server = QeshAsyncSocket_Create(chain_, 4096, Outgoing::OnData, Outgoing::OnConnect, nullptr, nullptr);
  outgoing.to_nowhere = QeshAsyncSocket_Create(chain_, 4096, Outgoing::OnData, Outgoing::OnConnect, nullptr, nullptr);
  QeshTimer_Add(QeshChain_GetTimer(chain_), &outgoing, 0, Outgoing::Begin, nullptr);
  Start();
  std::vector<std::string> events = WaitForEvents(2);
  ASSERT_EQ(events.size(), 2u) << outgoing.good << " " << outgoing.refused << " " << outgoing.queued_send;
  EXPECT_EQ(Message(events[1]), "hello");
  dmstest::WaitUntil([&] { return outgoing.good != 0 && outgoing.refused != 0; }, 5000);
  EXPECT_EQ(outgoing.queued_send.load(), kQeshSendQueued);
  EXPECT_EQ(outgoing.good.load(), 1);
  EXPECT_EQ(outgoing.refused.load(), 2);
  StopChain();
}

// A burst of clients leaves only a few records behind: once it is over
// the owner is told (and then again after the next burst), and clients are
// served as before, on the records kept and on new ones.
struct BurstCounts {
  std::atomic<int> connects{0};
  std::atomic<int> disconnects{0};
  std::atomic<int> quiet{0};
};
BurstCounts* g_burst = nullptr;

TEST(ListenerBurst, OverABurstTheOwnerIsToldAndClientsAreServedAsBefore) {
  BurstCounts counts;
  g_burst = &counts;
  dmstest::TestClock clock;
  QeshChain* chain = QeshChain_Create();
  QeshAsyncServerSocket* server = QeshAsyncServerSocket_Create(
      chain, 200, 0, 64,
      [](QeshAsyncServerSocket*, QeshAsyncSocket*, void**) { ++g_burst->connects; },
      [](QeshAsyncServerSocket*, QeshAsyncSocket*, void*) { ++g_burst->disconnects; },
      [](QeshAsyncServerSocket*, QeshAsyncSocket* connection, char*, int* consumed, int available,
         QeshAsyncServerSocket_OnInterrupt*, void**, int*) {
        *consumed = available;
        QeshAsyncSocket_Send(connection, "pong", 4, kQeshConstant);
      },
      nullptr, nullptr);
  QeshAsyncServerSocket_SetOnQuiet(server, [](void*) { ++g_burst->quiet; }, nullptr);
  const uint16_t port = QeshAsyncServerSocket_GetPortNumber(server);
  std::thread thread([chain] { QeshChain_Start(chain); });

  // 80 clients of 80 addresses at once, twice; each is answered.
  for (int burst = 1; burst <= 2; ++burst) {
    std::vector<std::unique_ptr<HttpClient>> clients;
    for (int i = 0; i < 80; ++i) {
      clients.push_back(std::make_unique<HttpClient>());
      ASSERT_TRUE(clients.back()->Connect(port, "127.0.0.1", 5000, "127.0.1." + std::to_string(i + 1)));
    }
    for (auto& client : clients) {
      ASSERT_TRUE(client->Send("ping"));
      EXPECT_EQ(client->ReadFor(60000, 4), "pong");
    }
    for (auto& client : clients) client->Close();
    ASSERT_TRUE(dmstest::WaitUntil([&] { return counts.disconnects == 80 * burst; }, 60000));
    EXPECT_TRUE(clock.AdvanceUntil(chain, [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return counts.quiet == burst;
    }, 60000));
  }
  EXPECT_EQ(counts.connects.load(), 160);
  HttpClient last;
  ASSERT_TRUE(last.Connect(port));
  ASSERT_TRUE(last.Send("ping"));
  EXPECT_EQ(last.ReadFor(60000, 4), "pong");
  last.Close();
  QeshChain_Stop(chain);
  thread.join();
  g_burst = nullptr;
}

TEST(BindTcpSocket, FixedPortAndRandomPort) {
  uint32_t loopback = htonl(INADDR_LOOPBACK);
  int first = -1;
  uint16_t port = QeshBindTcpSocket(loopback, 0, &first);
  EXPECT_GE(port, 50000);
  EXPECT_LE(port, 64999);
  close(first);
  int second = -1;
  EXPECT_EQ(QeshBindTcpSocket(loopback, port, &second), port);
  ASSERT_EQ(listen(second, 1), 0);
  int third = -1;
  EXPECT_EQ(QeshBindTcpSocket(loopback, port, &third), 0);  // taken by a listener
  EXPECT_GE(third, 0);                                      // the handle stays open
  int fourth = -1;
  EXPECT_EQ(QeshBindTcpSocket(htonl(0x0a0a0a0a), 0, &fourth), 0);  // not an address of this host
  for (int fd : {second, third, fourth}) {
    if (fd >= 0) close(fd);
  }
}

}  // namespace
