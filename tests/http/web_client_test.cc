/*
 * Tests the pipelining web client against loopback peers that the test drives by hand on accepted
 * sockets, checking what the client's callback reported. The fixture runs the chain on its own
 * thread. Requests go in through Send, which passes the test's id as the callback's second user
 * pointer. Results gathers every callback under one mutex and keeps one Result for each call with
 * done == -1, in the order they arrive. Tests that need the client's timers to fire move the
 * TestClock with AdvanceUntil instead of sleeping.
 */
#include "http/web_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/packet.h"
#include "runtime/chain.h"
#include "tests/support/peer.h"
#include "tests/support/test_clock.h"
#include "tests/support/wait_until.h"

namespace {

using dmstest::Peer;
using dmstest::ReadMessage;
using dmstest::SeesClose;
using dmstest::Silent;

// A fatal assertion here returns only from this helper; the calling test goes on, and the failure
// is still recorded.
void SendText(int fd, const std::string& text) { ASSERT_TRUE(dmstest::SendAll(fd, text)); }

// ---- What the client reported -------------------------------------------

struct Result {
  int id;
  int error;
  int status;  // -1 without a head
  std::string body;
  int final_calls;
};

class Results {
 public:
  // Collects a request's body across calls: it appends buffer[*begin, end) to the id's body, then
  // sets *begin = end so the client sees every byte taken. A non-null head records its status. The
  // call with done == -1 freezes the collected body and status into a Result and wakes WaitFor.
  static void OnResponse(QeshWebClientState*, int error, QeshPacket* head, char* buffer,
                         int* begin, int end, int done, void* user1, void* user2, int*) {
    auto* self = static_cast<Results*>(user1);
    // Undoes the intptr_t cast Send made, so ids must stay below 64 to index bodies_ and
    // statuses_.
    int id = static_cast<int>(reinterpret_cast<intptr_t>(user2));
    std::lock_guard<std::mutex> hold(self->lock_);
    std::string& body = self->bodies_[id];
    if (buffer != nullptr && end > *begin) body.append(buffer + *begin, buffer + end);
    *begin = end;
    if (head != nullptr) self->statuses_[id] = head->status_code;
    if (done == -1) {
      // The status stays at the -1 that Expect set when no head ever came, as when the peer closes
      // without answering.
      self->done_.push_back({id, error, self->statuses_[id], body, 1});
      self->changed_.notify_all();
    }
  }

  // Waits until `count` requests have had their final call.
  std::vector<Result> WaitFor(size_t count, int ms = 15000) {
    std::unique_lock<std::mutex> hold(lock_);
    // Returns on timeout as well, with whatever has finished, so callers check the size;
    // AdvanceUntilDone uses a 5 ms wait as a short poll.
    changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return done_.size() >= count; });
    return done_;
  }
  std::vector<Result> Now() {
    std::lock_guard<std::mutex> hold(lock_);
    return done_;
  }

  // Must run before the request goes out; statuses_ starts at 0, and without this a request
  // finishing without a head would report 0 instead of -1.
  void Expect(int id) {
    std::lock_guard<std::mutex> hold(lock_);
    statuses_[id] = -1;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Result> done_;
  std::string bodies_[64];
  int statuses_[64] = {};
};

class WebClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chain_ = QeshChain_Create();
    // The tests below rely on the 5 here allowing five connections at once: a sixth destination
    // waits for a free record.
    client_ = QeshWebClient_Create(5, chain_);
    thread_ = std::thread([chain = chain_] { QeshChain_Start(chain); });
  }
  void TearDown() override { StopChain(); }
  // The joinable check lets a test stop the chain itself and TearDown call this again without a
  // second stop or join.
  void StopChain() {
    if (thread_.joinable()) {
      QeshChain_Stop(chain_);
      thread_.join();
    }
  }

  void Send(uint16_t port, const std::string& request, int id) {
    results_.Expect(id);
    QeshWebClient_PipelineRequest(client_, htonl(INADDR_LOOPBACK), port, request,
                                  Results::OnResponse, &results_,
                                  reinterpret_cast<void*>(static_cast<intptr_t>(id)));
  }

  // Moves the client's clock on until `count` requests have had their final
  // call; the results then.
  std::vector<Result> AdvanceUntilDone(size_t count, int limit_ms) {
    // The predicate waits up to 5 ms of real time on each step, while limit_ms bounds the clock
    // time moved.
    clock_.AdvanceUntil(chain_, [&] { return results_.WaitFor(count, 5).size() >= count; },
                        limit_ms);
    return results_.Now();
  }

  dmstest::TestClock clock_;  // made before the chain, gone after it
  QeshChain* chain_ = nullptr;
  QeshWebClient* client_ = nullptr;
  std::thread thread_;
  Results results_;
};

// Its body of three bytes matches the Content-Length of 3; kNotify2 has none.
const char kNotify1[] = "NOTIFY /one HTTP/1.1\r\nHOST: 127.0.0.1\r\nContent-Length: 3\r\n\r\nabc";
const char kNotify2[] = "NOTIFY /two HTTP/1.1\r\nHOST: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

TEST_F(WebClientTest, SecondRequestWaitsForTheFirstResponseOnTheSameConnection) {
  Peer peer;
  Send(peer.port(), kNotify1, 1);
  Send(peer.port(), kNotify2, 2);
  int fd = peer.Accept();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadMessage(fd), kNotify1);
  // Nothing may arrive within 300 ms while the first response is still outstanding.
  EXPECT_TRUE(Silent(fd, 300)) << "the second request went out before the first response";
  // An interim response is passed over; the body of the final one is handed on.
  SendText(fd, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
  // The second request goes out only once the final 200 has ended; the 100 Continue alone does not
  // release it.
  EXPECT_EQ(ReadMessage(fd), kNotify2);
  SendText(fd, "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n");

  std::vector<Result> done = results_.WaitFor(2);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].id, 1);
  EXPECT_EQ(done[0].error, 0);
  EXPECT_EQ(done[0].status, 200);
  EXPECT_EQ(done[0].body, "hi");
  EXPECT_EQ(done[1].id, 2);
  EXPECT_EQ(done[1].status, 412);
  // An Accept that times out with -1 shows no second connection was opened.
  EXPECT_EQ(peer.Accept(200), -1) << "one connection was enough";
  close(fd);
}

TEST_F(WebClientTest, PeerClosingWithoutAnAnswerFinishesTheRequestWithoutHead) {
  Peer peer;
  Send(peer.port(), kNotify1, 1);
  int fd = peer.Accept();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadMessage(fd), kNotify1);
  // Closing without a response ends the request with error 0 and no head.
  close(fd);
  std::vector<Result> done = results_.WaitFor(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].error, 0);
  EXPECT_EQ(done[0].status, -1);
}

TEST_F(WebClientTest, ResponseWithoutLengthEndsWhenThePeerCloses) {
  Peer peer;
  Send(peer.port(), kNotify1, 1);
  int fd = peer.Accept();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadMessage(fd), kNotify1);
  // An HTTP/1.0 response with no Content-Length has a body that lasts until the peer closes.
  SendText(fd, "HTTP/1.0 200 OK\r\n\r\nhello ");
  EXPECT_TRUE(Silent(fd, 100));
  SendText(fd, "world");
  // A 300 ms wait that finds nothing finished shows the body was not cut short after its first
  // part.
  EXPECT_TRUE(results_.WaitFor(1, 300).empty()) << "complete before the connection closed";
  close(fd);
  std::vector<Result> done = results_.WaitFor(1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, 200);
  EXPECT_EQ(done[0].body, "hello world");
}

TEST_F(WebClientTest, LowerCaseHeadRequestExpectsNoBody) {
  Peer peer;
  const std::string head = "head /x HTTP/1.1\r\nHOST: 127.0.0.1\r\n\r\n";
  Send(peer.port(), head, 1);
  Send(peer.port(), kNotify2, 2);
  int fd = peer.Accept();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadMessage(fd), head);
  // Were the length read as a body, it would swallow the next response.
  SendText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n");
  EXPECT_EQ(ReadMessage(fd), kNotify2);
  SendText(fd, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
  std::vector<Result> done = results_.WaitFor(2);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].status, 200);
  // The announced length of 10 is not read as a body, so the body stays empty and the next
  // response is parsed as its own.
  EXPECT_EQ(done[0].body, "");
  EXPECT_EQ(done[1].status, 201);
  close(fd);
}

TEST_F(WebClientTest, RequestsBehindAFailedOneAreSentAgainNotDropped) {
  Peer peer;
  Send(peer.port(), kNotify1, 1);
  Send(peer.port(), kNotify2, 2);
  int fd = peer.Accept();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadMessage(fd), kNotify1);
  close(fd);  // no answer to the first
  // The second request, never answered on the closed connection, comes back on a new one.
  int again = peer.Accept();
  ASSERT_GE(again, 0) << "the second request was not sent again";
  EXPECT_EQ(ReadMessage(again), kNotify2);
  SendText(again, kOk);
  std::vector<Result> done = results_.WaitFor(2);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].id, 1);
  EXPECT_EQ(done[0].status, -1);
  EXPECT_EQ(done[1].id, 2);
  EXPECT_EQ(done[1].status, 200);
  close(again);
}

TEST_F(WebClientTest, IdleConnectionIsClosedAndTheStateParkedForReuse) {
  Peer peer;
  Send(peer.port(), kNotify2, 1);
  int fd = peer.Accept();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadMessage(fd), kNotify2);
  SendText(fd, kOk);
  ASSERT_EQ(results_.WaitFor(1).size(), 1u);
  // The clock moves up to 10 s until the peer sees the idle connection closed.
  EXPECT_TRUE(clock_.AdvanceUntil(chain_, [&] { return SeesClose(fd, 5); }, 10000))
      << "the idle connection stayed open";
  close(fd);
  int states = 0;
  int parked = 0;
  // After the close one state stays, parked; the next request to the same destination reuses it,
  // so parked drops to 0 while states stays 1.
  QeshWebClient_GetStateCounts(client_, &states, &parked);
  EXPECT_EQ(states, 1);
  EXPECT_EQ(parked, 1);

  Send(peer.port(), kNotify1, 2);
  fd = peer.Accept();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadMessage(fd), kNotify1);
  SendText(fd, kOk);
  ASSERT_EQ(results_.WaitFor(2).size(), 2u);
  QeshWebClient_GetStateCounts(client_, &states, &parked);
  EXPECT_EQ(states, 1);
  EXPECT_EQ(parked, 0);
  close(fd);
}

TEST_F(WebClientTest, SixthDestinationConnectsWhenARecordIsFree) {
  std::vector<Peer> peers(6);
  for (int i = 0; i < 6; ++i) Send(peers[i].port(), kNotify2, i + 1);
  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) {
    fds.push_back(peers[i].Accept());
    ASSERT_GE(fds.back(), 0);
    EXPECT_EQ(ReadMessage(fds.back()), kNotify2);
  }
  // All five records are busy, so the sixth destination is not even connected yet.
  EXPECT_EQ(peers[5].Accept(300), -1) << "more connections than records";
  // One subscriber answers and closes: its record is free at once.
  SendText(fds[0], "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  close(fds[0]);
  int sixth = peers[5].Accept();
  ASSERT_GE(sixth, 0);
  EXPECT_EQ(ReadMessage(sixth), kNotify2);
  SendText(sixth, kOk);
  for (int i = 1; i < 5; ++i) SendText(fds[i], kOk);
  EXPECT_EQ(results_.WaitFor(6).size(), 6u);
  for (int i = 1; i < 5; ++i) close(fds[i]);
  close(sixth);
}

TEST_F(WebClientTest, UnreachableDestinationIsGivenUpWithErrorFive) {
  uint16_t port;
  {
    Peer closed;  // a port that nobody listens on afterwards
    port = closed.port();
  }
  Send(port, kNotify1, 1);
  Send(port, kNotify2, 2);
  // Six attempts with pauses of 0, 1, 2, 4 and 8 seconds.
  std::vector<Result> done = AdvanceUntilDone(2, 40000);
  ASSERT_EQ(done.size(), 2u);
  for (const Result& r : done) {
    EXPECT_EQ(r.error, kQeshWebClientGaveUp);
    EXPECT_EQ(r.status, -1);
  }
  int states = -1;
  QeshWebClient_GetStateCounts(client_, &states, nullptr);
  // A destination that was given up keeps no state.
  EXPECT_EQ(states, 0);
}

TEST_F(WebClientTest, EndOfTheChainFailsQueuedRequestsOnce) {
  Peer peer;
  Send(peer.port(), kNotify1, 1);
  Send(peer.port(), kNotify2, 2);
  int fd = peer.Accept();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadMessage(fd), kNotify1);
  // Joining the chain thread means every callback has already run, so Now is read without waiting;
  // exactly two Results show each queued request failed once, the one already sent included.
  StopChain();
  std::vector<Result> done = results_.Now();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].id, 1);
  EXPECT_EQ(done[1].id, 2);
  for (const Result& r : done) EXPECT_EQ(r.error, kQeshWebClientGaveUp);
  close(fd);
}

TEST_F(WebClientTest, AtMostTwentyDestinationsStayParked) {
  constexpr int kDestinations = 22;
  std::vector<Peer> peers(kDestinations);
  // Every peer answers whatever it gets and keeps its connections until the
  // client closes them.
  std::atomic<bool> stop{false};
  // Each pass accepts any new connection on every peer without waiting, polls the open ones for 5
  // ms and answers each message read with kOk. A read that yields nothing gets no answer.
  std::thread answering([&] {
    std::vector<pollfd> watched;
    std::vector<int> open;
    while (!stop) {
      for (Peer& peer : peers) {
        int fd = peer.Accept(0);
        if (fd >= 0) open.push_back(fd);
      }
      watched.clear();
      for (int fd : open) watched.push_back(pollfd{fd, POLLIN, 0});
      if (poll(watched.data(), watched.size(), 5) <= 0) continue;
      for (const pollfd& p : watched) {
        if ((p.revents & POLLIN) != 0 && !ReadMessage(p.fd, 1000).empty()) SendText(p.fd, kOk);
      }
    }
    for (int fd : open) close(fd);
  });
  for (int i = 0; i < kDestinations; ++i) Send(peers[i].port(), kNotify2, i + 1);
  // Five connection records, each held 3 seconds after its answer.
  EXPECT_EQ(AdvanceUntilDone(kDestinations, 60000).size(), static_cast<size_t>(kDestinations));
  int states = 0;
  int parked = 0;
  // Waits until every remaining state is parked, meaning no connection is still held open.
  clock_.AdvanceUntil(chain_, [&] {
    return dmstest::WaitUntil([&] {
      QeshWebClient_GetStateCounts(client_, &states, &parked);
      return states == parked;
    }, 5);
  }, 10000);
  // All 22 destinations were served, but only 20 states remain, so two were evicted and not kept.
  EXPECT_EQ(parked, 20);
  EXPECT_EQ(states, 20) << "an evicted state was kept";
  stop = true;
  answering.join();
}

}  // namespace
