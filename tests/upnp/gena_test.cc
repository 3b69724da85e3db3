/*
 * Tests the server side of UPnP eventing in three layers: the text helpers (SIDs, granted
 * timeouts, callback parsing and permission, NOTIFY and answer formatting), the reference-counted
 * subscriber list, and whole subscriptions over loopback sockets. The socket tests wire a chain, a
 * web client that carries outgoing NOTIFYs, an eventing record bound to that client, and a web
 * server whose front door hands SUBSCRIBE and UNSUBSCRIBE to the record, with the chain turning on
 * its own thread. A listening Peer plays the subscriber: it accepts each NOTIFY connection and
 * answers with kSubscriberOk. A TestClock moves the chain's time forward, so timer-driven initial
 * events and expiries happen without real waiting.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/packet.h"
#include "http/web_client.h"
#include "http/web_server.h"
#include "runtime/chain.h"
#include "tests/support/http_client.h"
#include "tests/support/peer.h"
#include "tests/support/test_clock.h"
#include "tests/support/wait_until.h"
#include "upnp/gena.h"
#include "upnp/gena_stack.h"
#include "upnp/gena_subscribers.h"
#include "upnp/gena_texts.h"
#include "upnp/media_server.h"

namespace {

// Gives the network-order address that the eventing functions compare, so expected values are
// built the same way as the ones the code reads from sockets.
uint32_t Ip(const char* dotted) { return inet_addr(dotted); }

TEST(GenaTexts, SidsAreWellFormedAndDistinct) {
  std::set<std::string> seen;
  // Lowercase hex in 8-4-4-4-12 groups after "uuid:", which is 5 + 36 = 41 characters and matches
  // the size check below.
  const std::regex shape("uuid:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  for (int i = 0; i < 200; ++i) {
    // The buffer holds kMediaServerSidLength characters plus the terminating NUL.
    char sid[kMediaServerSidLength + 1];
    MediaServer_MakeSid(sid);
    ASSERT_EQ(std::string(sid).size(), 41u);
    ASSERT_TRUE(std::regex_match(sid, shape)) << sid;
    seen.insert(sid);
  }
  // 200 entries in the set means no two of the 200 calls produced the same SID.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(GenaTexts, GrantedSeconds) {
  // Anything missing, infinite, above 300, overflowing or unparsable is granted 300 seconds, and 1
  // to 300 is granted as asked. Leading digits followed by letters count ("Second-45abc" gives
  // 45), but "Second-1-2" falls back to 300.
  struct Case {
    const char* timeout;  // null: no Timeout field
    long granted;
  } cases[] = {
      {nullptr, 300},           {"Second-infinite", 300}, {"Second-INFINITE", 300},
      {"Second-7200", 300},     {"Second-60", 60},        {"Second-300", 300},
      {"Second-301", 300},      {"Second-1", 1},          {"Second-45abc", 45},
      {"Second-99999999999999999999", 300},               {"garbage", 300},
      {"Second-1-2", 300},
  };
  for (const Case& c : cases) {
    // A null timeout is passed with length 0, standing for a request without a TIMEOUT field.
    int length = c.timeout ? static_cast<int>(std::string(c.timeout).size()) : 0;
    EXPECT_EQ(MediaServer_GrantedSeconds(c.timeout, length), c.granted)
        << (c.timeout ? c.timeout : "(none)");
  }
}

TEST(GenaTexts, CallbackUrls) {
  // When several bracketed URLs are given, the last one is used. The brackets are optional. The
  // host must be a full dotted IPv4 literal and the port must be 1 to 65535. A missing port means
  // 80 and a missing path means "/". A hostname, three octets, an empty or non-numeric port, port
  // 0 or 65536, and an empty host are all refused.
  struct Case {
    const char* value;
    bool usable;
    const char* host;
    uint16_t port;
    const char* path;
  } cases[] = {
      {"<http://192.168.1.20:49152/evt>", true, "192.168.1.20", 49152, "/evt"},
      {"<http://10.0.0.5/a/b?c=d>", true, "10.0.0.5", 80, "/a/b?c=d"},
      {"<http://10.0.0.5:8080>", true, "10.0.0.5", 8080, "/"},
      {"<http://10.0.0.5>", true, "10.0.0.5", 80, "/"},
      {"<http://10.0.0.1:1/first><http://10.0.0.2:2/second>", true, "10.0.0.2", 2, "/second"},
      {"http://10.0.0.5:9/no-brackets", true, "10.0.0.5", 9, "/no-brackets"},
      {"<10.0.0.5:9/evt>", false, nullptr, 0, nullptr},
      {"<http://host.example:9/evt>", false, nullptr, 0, nullptr},
      {"<http://10.0.0:9/evt>", false, nullptr, 0, nullptr},
      {"<http://10.0.0.5:x/evt>", false, nullptr, 0, nullptr},
      {"<http://10.0.0.5:0/evt>", false, nullptr, 0, nullptr},
      {"<http://10.0.0.5:65536/evt>", false, nullptr, 0, nullptr},
      {"<http://10.0.0.5:/evt>", false, nullptr, 0, nullptr},
      {"<http://:9/evt>", false, nullptr, 0, nullptr},
  };
  for (const Case& c : cases) {
    MediaServer_Callback callback;
    // The parser takes a non-const char pointer and a length, so each literal is copied into a
    // modifiable string first.
    std::string value = c.value;
    ASSERT_EQ(MediaServer_ParseCallback(value.data(), static_cast<int>(value.size()), &callback),
              c.usable)
        << c.value;
    // For refused values only the return value is checked, not the callback fields.
    if (!c.usable) continue;
    EXPECT_EQ(callback.address, Ip(c.host)) << c.value;
    EXPECT_EQ(callback.port, c.port) << c.value;
    EXPECT_EQ(callback.path, c.path) << c.value;
  }
}

TEST(GenaTexts, CallbackMustBeTheSubscriberOrOnTheReceivingSubnet) {
  const uint32_t mask24 = Ip("255.255.255.0");
  // The subscriber itself, wherever it is.
  EXPECT_TRUE(MediaServer_IsCallbackAllowed(Ip("172.16.9.9"), Ip("172.16.9.9"), Ip("10.213.0.1"),
                                            mask24));
  // Another host on the subnet that received the subscription.
  EXPECT_TRUE(MediaServer_IsCallbackAllowed(Ip("10.213.0.77"), Ip("10.213.0.2"), Ip("10.213.0.1"),
                                            mask24));
  // Anything else is refused.
  EXPECT_FALSE(MediaServer_IsCallbackAllowed(Ip("10.213.1.77"), Ip("10.213.0.2"),
                                             Ip("10.213.0.1"), mask24));
  EXPECT_FALSE(MediaServer_IsCallbackAllowed(Ip("8.8.8.8"), Ip("10.213.0.2"), Ip("10.213.0.1"),
                                             mask24));
  // With a zero interface address and a zero mask, pure mask arithmetic would match every address
  // (x & 0 == 0 & 0), yet the call must refuse.
  EXPECT_FALSE(MediaServer_IsCallbackAllowed(Ip("10.213.0.77"), Ip("10.213.0.2"), 0, 0));
  // A subscriber on loopback is this host: its other addresses are its own.
  EXPECT_TRUE(MediaServer_IsCallbackAllowed(Ip("10.213.0.1"), Ip("127.0.0.1"), Ip("127.0.0.1"),
                                            Ip("255.0.0.0"), true));
  EXPECT_FALSE(MediaServer_IsCallbackAllowed(Ip("10.213.0.1"), Ip("127.0.0.1"), Ip("127.0.0.1"),
                                             Ip("255.0.0.0"), false));
  EXPECT_FALSE(MediaServer_IsCallbackAllowed(Ip("10.213.0.1"), Ip("10.213.0.3"), Ip("127.0.0.1"),
                                             Ip("255.0.0.0"), true))
      << "only a subscriber on loopback is this host";
}

TEST(GenaTexts, NetmaskOfTheLocalInterfaces) {
  // Tests run in a private namespace with loopback and the 10.213.0.0/24 test LAN.
  EXPECT_EQ(MediaServer_InterfaceNetmask(Ip("127.0.0.1")), Ip("255.0.0.0"));
  EXPECT_EQ(MediaServer_InterfaceNetmask(Ip("10.213.0.1")), Ip("255.255.255.0"));
  // An address on no local interface gets an all-ones mask, so the subnet rule then matches only
  // the exact address.
  EXPECT_EQ(MediaServer_InterfaceNetmask(Ip("192.0.2.1")), 0xffffffffu);
  EXPECT_TRUE(MediaServer_IsOwnAddress(Ip("10.213.0.2")));
  EXPECT_TRUE(MediaServer_IsOwnAddress(Ip("127.0.0.1")));
  EXPECT_FALSE(MediaServer_IsOwnAddress(Ip("10.213.0.77")));
}

TEST(GenaTexts, NotifyRequestByteForByte) {
  // The property text drops its outermost '<' and '>' because the formatter wraps it in
  // "<e:property><" and "></e:property>".
  std::string property = MediaServer_PropertyText("SystemUpdateID", "5");
  EXPECT_EQ(property, "SystemUpdateID>5</SystemUpdateID");
  std::string sid = "uuid:01234567-89ab-cdef-0123-456789abcdef";
  std::string text = MediaServer_FormatNotify("/evt", Ip("192.168.1.20"), 49152, sid.c_str(), 7,
                                              property);
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><e:propertyset "
      "xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><SystemUpdateID>5</SystemUpdateID>"
      "</e:property></e:propertyset>";
  // Besides the property text, the body holds 137 fixed characters of XML declaration and
  // envelope, so Content-Length moves one for one with the property's size.
  EXPECT_EQ(body.size(), property.size() + 137);
  // Header order, spelling and CRLFs are compared exactly. HOST comes from the callback address
  // and port, and SEQ from the sequence number passed in.
  EXPECT_EQ(text,
            "NOTIFY /evt HTTP/1.1\r\n"
            "SERVER: WINDOWS, UPnP/1.0, Zolta Nimbleweft/1.0.2777\r\n"
            "HOST: 192.168.1.20:49152\r\n"
            "Content-Type: text/xml; charset=\"utf-8\"\r\n"
            "NT: upnp:event\r\n"
            "NTS: upnp:propchange\r\n"
            "SID: uuid:01234567-89ab-cdef-0123-456789abcdef\r\n"
            "SEQ: 7\r\n"
            "Content-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST(GenaTexts, InitialPropertiesAndAnswers) {
  // Several variables share one property string by closing and reopening e:property between them,
  // and an empty value gives an empty element pair.
  EXPECT_EQ(MediaServer_ConnectionManagerInitialProperty("http-get:*:*:*", "", "0"),
            "SourceProtocolInfo>http-get:*:*:*</SourceProtocolInfo></e:property><e:property>"
            "<SinkProtocolInfo></SinkProtocolInfo></e:property><e:property>"
            "<CurrentConnectionIDs>0</CurrentConnectionIDs");
  EXPECT_EQ(MediaServer_ContentDirectoryInitialProperty("", "3"),
            "ContainerUpdateIDs></ContainerUpdateIDs></e:property><e:property>"
            "<SystemUpdateID>3</SystemUpdateID");
  // The SUBSCRIBE answer carries the SID and the granted seconds. The UNSUBSCRIBE answers carry no
  // SERVER line, and false gives 412 Invalid SID.
  EXPECT_EQ(MediaServer_SubscribeAnswer("uuid:x", 60),
            "HTTP/1.1 200 OK\r\nSERVER: WINDOWS, UPnP/1.0, Zolta Nimbleweft/1.0.2777\r\n"
            "SID: uuid:x\r\nTIMEOUT: Second-60\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(MediaServer_UnsubscribeAnswer(true), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(MediaServer_UnsubscribeAnswer(false),
            "HTTP/1.1 412 Invalid SID\r\nContent-Length: 0\r\n\r\n");
}

// ---- Subscriber lists -------------------------------------------------------

MediaServer_Subscriber* NewSubscriber(const char* sid, int64_t expiry_ms) {
  // Heap-allocated because the list functions take ownership and free it; no test deletes a
  // subscriber itself.
  auto* s = new MediaServer_Subscriber;
  std::snprintf(s->sid, sizeof s->sid, "%s", sid);
  // FindSubscriber compares against this length, so it has to match the stored text.
  s->sid_length = static_cast<int>(std::string(sid).size());
  s->expiry_ms = expiry_ms;
  return s;
}

std::string Sids(const MediaServer_SubscriberList& list) {
  std::string out;
  // Walks from head along next pointers, putting a space after every SID, so an empty list gives
  // "".
  for (MediaServer_Subscriber* s = list.head; s != nullptr; s = s->next) {
    out += s->sid;
    out += ' ';
  }
  return out;
}

TEST(GenaSubscribers, NewestFirstExactLookupAndRemoval) {
  MediaServer_SubscriberList list;
  // Each add goes in at the head, which makes the order newest first.
  MediaServer_AddSubscriber(&list, NewSubscriber("uuid:a", 100));
  MediaServer_AddSubscriber(&list, NewSubscriber("uuid:b", 100));
  MediaServer_AddSubscriber(&list, NewSubscriber("uuid:c", 100));
  EXPECT_EQ(Sids(list), "uuid:c uuid:b uuid:a ");
  EXPECT_EQ(list.count, 3);

  EXPECT_EQ(MediaServer_FindSubscriber(&list, "uuid:b", 6), list.head->next);
  // The lookup compares the full length and each byte, so a shorter length or a change of case
  // finds nothing.
  EXPECT_EQ(MediaServer_FindSubscriber(&list, "uuid:b", 5), nullptr);  // a prefix is no match
  EXPECT_EQ(MediaServer_FindSubscriber(&list, "UUID:B", 6), nullptr);

  // The node alone is enough to unlink it from its list and lower the count, whether it sits in
  // the middle or at the head.
  MediaServer_RemoveSubscriber(list.head->next);
  EXPECT_EQ(Sids(list), "uuid:c uuid:a ");
  MediaServer_RemoveSubscriber(list.head);
  EXPECT_EQ(Sids(list), "uuid:a ");
  EXPECT_EQ(list.count, 1);
  MediaServer_ClearSubscribers(&list);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.count, 0);
}

TEST(GenaSubscribers, PurgeTakesOnlyThoseExpiredBeforeNow) {
  MediaServer_SubscriberList list;
  // Expiries 99, 100, 50 and 160 against now = 100: 99 and 50 are purged, while 100 is not before
  // now and stays. The survivors keep their newest-first order.
  MediaServer_AddSubscriber(&list, NewSubscriber("uuid:old", 99));
  MediaServer_AddSubscriber(&list, NewSubscriber("uuid:now", 100));
  MediaServer_AddSubscriber(&list, NewSubscriber("uuid:older", 50));
  MediaServer_AddSubscriber(&list, NewSubscriber("uuid:later", 160));
  MediaServer_PurgeExpired(&list, 100);
  EXPECT_EQ(Sids(list), "uuid:later uuid:now ");
  EXPECT_EQ(list.count, 2);
  MediaServer_ClearSubscribers(&list);
}

TEST(GenaSubscribers, NotifyUnderWayKeepsARemovedSubscriberAlive) {
  MediaServer_SubscriberList list;
  MediaServer_Subscriber* s = NewSubscriber("uuid:a", 100);
  MediaServer_AddSubscriber(&list, s);
  // The list holds a reference of its own on top of these: after two increments and the removal,
  // two references remain.
  ++s->references;  // a NOTIFY goes out
  ++s->references;  // and a second one
  MediaServer_RemoveSubscriber(s);  // UNSUBSCRIBE meanwhile
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(s->references, 2);
  EXPECT_EQ(s->removed, 1);
  MediaServer_CompleteNotify(s, false);  // failed: already out, nothing more
  EXPECT_EQ(s->references, 1);
  MediaServer_CompleteNotify(s, true);  // the last reference frees it (checked by ASan)
}

TEST(GenaSubscribers, FailedDeliveryRemovesAnsweredDeliveryKeeps) {
  MediaServer_SubscriberList list;
  MediaServer_Subscriber* s = NewSubscriber("uuid:a", 100);
  MediaServer_AddSubscriber(&list, s);
  // Three references in all: the list's plus two for notifies.
  s->references += 2;
  // Success drops one notify reference, 3 to 2.
  MediaServer_CompleteNotify(s, true);  // any status keeps it
  EXPECT_EQ(list.count, 1);
  // Failure drops the notify reference and the list's, 2 to 0, so ASan also sees the node freed
  // here.
  MediaServer_CompleteNotify(s, false);  // no answer: out of the list, list reference dropped
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(list.head, nullptr);
}

// ---- Subscriptions over real sockets -------------------------------------
//
// A web server whose front door hands SUBSCRIBE and UNSUBSCRIBE to the
// eventing record, and a web client for the notifications, on a chain turning
// on its own thread. The test plays the control point and, with a listening
// socket, the subscriber.

using dmstest::FieldOf;
using dmstest::Peer;
using dmstest::ReadMessage;
using dmstest::SendAll;

// The subscriber's reply to each NOTIFY. It counts as an answered delivery, and later NOTIFYs
// arrive on the same connection.
const char kSubscriberOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// Acts only once a parsed head is present and done is -1; earlier calls return without consuming
// anything. Setting *begin to end consumes all the received bytes. session->user carries the
// eventing record given to QeshWebServer_Create. The method is compared with its explicit length,
// and any method other than the two GENA ones gets a 400.
void FrontDoor(QeshWebSession* session, QeshPacket* head, char*, int* begin, int end, int done) {
  if (head == nullptr || done != -1) return;
  *begin = end;
  auto* eventing = static_cast<MediaServer_Eventing*>(session->user);
  std::string method(head->method, static_cast<size_t>(head->method_length));
  if (method == "SUBSCRIBE") {
    MediaServer_HandleSubscribe(eventing, session, head);
  } else if (method == "UNSUBSCRIBE") {
    MediaServer_HandleUnsubscribe(eventing, session, head);
  } else {
    QeshWebSession_SendRaw(session, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", 1);
  }
}

// Every new session gets the same front door.
void OnSession(QeshWebSession* session, void*) { session->on_receive = FrontDoor; }

// Tries Accept with a 5 ms wait on each step while the test clock advances the chain, up to a
// limit of 10000, so timer-driven sends can fire. Returns -1 if no connection came.
int AcceptMovingClock(dmstest::TestClock* clock, QeshChain* chain, Peer* subscriber) {
  int fd = -1;
  clock->AdvanceUntil(chain, [&] { return (fd = subscriber->Accept(5)) >= 0; }, 10000);
  return fd;
}

class GenaServerTest : public ::testing::Test {
 protected:
  // Order matters: the client runs on the chain, the eventing record sends through the client, and
  // the server hands the record to each session. The evented values are set before the chain
  // starts, so initial events have content.
  void SetUp() override {
    chain_ = QeshChain_Create();
    client_ = QeshWebClient_Create(5, chain_);
    eventing_ = MediaServer_CreateEventing(client_);
    server_ = QeshWebServer_Create(chain_, 5, 0, OnSession, eventing_);
    port_ = QeshWebServer_GetPort(server_);
    using V = MediaServer_EventedVariable;
    MediaServer_SetEventedSystemUpdateID(eventing_, 0);
    MediaServer_SetEventedValue(eventing_, V::kContainerUpdateIDs, "");
    MediaServer_SetEventedValue(eventing_, V::kSourceProtocolInfo,
                                "http-get:*:audio/mpeg:*,http-get:*:image/jpeg:*");
    MediaServer_SetEventedValue(eventing_, V::kSinkProtocolInfo, "");
    MediaServer_SetEventedValue(eventing_, V::kCurrentConnectionIDs, "0");
    thread_ = std::thread([chain = chain_] { QeshChain_Start(chain); });
    // The server listens from the chain's first turn on.
    dmstest::HttpClient probe;
    // Connecting once proves the server is listening before any test sends to it.
    ASSERT_TRUE(probe.Connect(port_));
  }
  void TearDown() override {
    // The chain stops and its thread is joined before the eventing record is destroyed, so no
    // chain turn can touch a freed record.
    QeshChain_Stop(chain_);
    thread_.join();
    MediaServer_DestroyEventing(eventing_);
  }

  // Sends one request to the server from `from` and returns the answer.
  std::string Ask(const std::string& request, const char* from = "127.0.0.1",
                  const char* to = "127.0.0.1") {
    // Binding to `from` makes the server see that address as the subscriber. Loopback accepts any
    // 127.0.0.x, which lets one test pose as many hosts.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr(from);
    bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port_);
    server.sin_addr.s_addr = inet_addr(to);
    // An empty answer means the connection failed.
    if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      close(fd);
      return "";
    }
    SendAll(fd, request);
    std::string answer = ReadMessage(fd);
    close(fd);
    return answer;
  }

  std::string Subscribe(const std::string& path, const std::string& callback,
                        const std::string& timeout = "", const char* from = "127.0.0.1",
                        const char* to = "127.0.0.1") {
    std::string request = "SUBSCRIBE " + path + " HTTP/1.1\r\nHOST: " + to + "\r\n";
    // CALLBACK and TIMEOUT are left out when empty, so tests can check the default grant and the
    // refusal of a missing callback.
    if (!callback.empty()) request += "CALLBACK: " + callback + "\r\n";
    request += "NT: upnp:event\r\n";
    if (!timeout.empty()) request += "TIMEOUT: " + timeout + "\r\n";
    return Ask(request + "\r\n", from, to);
  }

  std::string Callback(const Peer& listener, const std::string& path = "/evt") {
    // Points notifications at the Peer's loopback port, so the callback is the subscriber's own
    // address and passes the permission rule.
    return "<http://127.0.0.1:" + std::to_string(listener.port()) + path + ">";
  }

  // Counts subscribers of the service at this event path in the eventing record.
  int Count(const char* path) { return MediaServer_GetSubscriberCount(eventing_, path); }

  // The subscriber's next connection. An initial event waits on a timer, so
  // the clock moves on meanwhile.
  int AcceptEvent(Peer* subscriber) { return AcceptMovingClock(&clock_, chain_, subscriber); }

  dmstest::TestClock clock_;  // made before the chain, gone after it
  QeshChain* chain_ = nullptr;
  QeshWebClient* client_ = nullptr;
  QeshWebServer* server_ = nullptr;
  MediaServer_Eventing* eventing_ = nullptr;
  uint16_t port_ = 0;
  std::thread thread_;
};

std::string ExpectedNotify(const std::string& path, uint16_t port, const std::string& sid,
                           int seq, const std::string& property) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><e:propertyset "
      "xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><" + property +
      "></e:property></e:propertyset>";
  return "NOTIFY " + path + " HTTP/1.1\r\nSERVER: WINDOWS, UPnP/1.0, Zolta Nimbleweft/1.0.2777\r\n"
         "HOST: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nNT: upnp:event\r\n"
         "NTS: upnp:propchange\r\nSID: " + sid + "\r\nSEQ: " + std::to_string(seq) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(GenaServerTest, GrantedTimeouts) {
  Peer subscriber;  // takes the connections of the initial events, never answers
  struct Case {
    const char* timeout;
    const char* granted;
  } cases[] = {{"", "Second-300"},
               {"Second-infinite", "Second-300"},
               {"Second-7200", "Second-300"},
               {"Second-60", "Second-60"}};
  int host = 0;
  // Four cases from four source addresses keep every host below the three-per-service limit.
  for (const Case& c : cases) {
    // A host of its own each: one host gets three subscriptions of a service.
    const std::string from = "127.0.0." + std::to_string(++host);
    std::string answer =
        Subscribe("/ContentDirectory/event", Callback(subscriber), c.timeout, from.c_str());
    // 17 is the length of the status line with its CRLF.
    EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n") << c.timeout;
    EXPECT_EQ(FieldOf(answer, "TIMEOUT"), c.granted) << c.timeout;
    EXPECT_EQ(FieldOf(answer, "SERVER"), "WINDOWS, UPnP/1.0, Zolta Nimbleweft/1.0.2777");
    EXPECT_TRUE(std::regex_match(FieldOf(answer, "SID"),
                                 std::regex("uuid:[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}")));
  }
}

TEST_F(GenaServerTest, InitialEventThenChangeOfContentDirectory) {
  Peer subscriber;
  // The callback path "/cds/evt" must come back as the NOTIFY's request target.
  std::string answer = Subscribe("/ContentDirectory/event", Callback(subscriber, "/cds/evt"));
  std::string sid = FieldOf(answer, "SID");
  ASSERT_FALSE(sid.empty()) << answer;
  int fd = AcceptEvent(&subscriber);
  ASSERT_GE(fd, 0);
  // The initial event has SEQ 0 and carries both ContentDirectory variables with their current
  // values.
  EXPECT_EQ(ReadMessage(fd),
            ExpectedNotify("/cds/evt", subscriber.port(), sid, 0,
                           "ContainerUpdateIDs></ContainerUpdateIDs></e:property><e:property>"
                           "<SystemUpdateID>0</SystemUpdateID"));
  SendAll(fd, kSubscriberOk);

  // A library change, from another thread, as the library's threads do it.
  std::thread([this] { MediaServer_SetEventedSystemUpdateID(eventing_, 1); }).join();
  // After the initial event each change raises SEQ by one and carries only the changed variable.
  EXPECT_EQ(ReadMessage(fd), ExpectedNotify("/cds/evt", subscriber.port(), sid, 1,
                                            "SystemUpdateID>1</SystemUpdateID"));
  SendAll(fd, kSubscriberOk);

  // Two changes back to back go out in order on the same connection.
  MediaServer_SetEventedSystemUpdateID(eventing_, 2);
  MediaServer_SetEventedSystemUpdateID(eventing_, 3);
  // The second NOTIFY is read only after the first has been answered.
  EXPECT_EQ(ReadMessage(fd), ExpectedNotify("/cds/evt", subscriber.port(), sid, 2,
                                            "SystemUpdateID>2</SystemUpdateID"));
  SendAll(fd, kSubscriberOk);
  EXPECT_EQ(ReadMessage(fd), ExpectedNotify("/cds/evt", subscriber.port(), sid, 3,
                                            "SystemUpdateID>3</SystemUpdateID"));
  SendAll(fd, kSubscriberOk);
  close(fd);
}

TEST_F(GenaServerTest, InitialEventThenChangeOfConnectionManager) {
  Peer subscriber;
  std::string sid = FieldOf(Subscribe("/ConnectionManager/event", Callback(subscriber)), "SID");
  ASSERT_FALSE(sid.empty());
  int fd = AcceptEvent(&subscriber);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadMessage(fd),
            ExpectedNotify("/evt", subscriber.port(), sid, 0,
                           "SourceProtocolInfo>http-get:*:audio/mpeg:*,http-get:*:image/jpeg:*"
                           "</SourceProtocolInfo></e:property><e:property><SinkProtocolInfo>"
                           "</SinkProtocolInfo></e:property><e:property><CurrentConnectionIDs>0"
                           "</CurrentConnectionIDs"));
  SendAll(fd, kSubscriberOk);
  // The characters '&', '<' and '>' in the value must reach the subscriber as entities.
  MediaServer_SetEventedValue(eventing_, MediaServer_EventedVariable::kSourceProtocolInfo,
                              "http-get:*:video/mp4:*&<x>");
  // A change of the other service reaches nobody here.
  MediaServer_SetEventedSystemUpdateID(eventing_, 9);
  EXPECT_EQ(ReadMessage(fd),
            ExpectedNotify("/evt", subscriber.port(), sid, 1,
                           "SourceProtocolInfo>http-get:*:video/mp4:*&amp;&lt;x&gt;"
                           "</SourceProtocolInfo"));
  SendAll(fd, kSubscriberOk);
  // Waits 300 ms and expects no data at all on the connection.
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 300), 0) << "a ContentDirectory change reached a ConnectionManager subscriber";
  close(fd);
}

TEST_F(GenaServerTest, ThreePerHostAndRoomForManyHostsUntilOthersExpire) {
  const char kCd[] = "/ContentDirectory/event";
  const std::string too_many = "HTTP/1.1 412 Too Many Subscribers\r\nContent-Length: 0\r\n\r\n";
  Peer subscriber;
  // Each host is an address of its own on loopback.
  auto from = [](int host) { return "127.0.0." + std::to_string(host); };
  auto subscribe = [&](const char* path, int host, const std::string& timeout = "") {
    return Subscribe(path, Callback(subscriber), timeout, from(host).c_str());
  };

  // One host gets three subscriptions of a service, not a fourth; the other
  // service keeps its own count.
  for (int i = 0; i < 3; ++i) {
    // One-second grants, so host 1's three subscriptions expire once the clock moves past them.
    EXPECT_EQ(FieldOf(subscribe(kCd, 1, "Second-1"), "TIMEOUT"), "Second-1");
  }
  EXPECT_EQ(subscribe(kCd, 1), too_many);
  // ConnectionManager keeps its own per-host count and its own total, so host 1 still gets in
  // there.
  EXPECT_EQ(FieldOf(subscribe("/ConnectionManager/event", 1), "TIMEOUT"), "Second-300");

  // Other hosts find room until the service holds 64.
  int granted = 3;
  // Starting from 3, hosts 2 through 21 add 60 and host 22 adds one more, reaching 64. Host 30 is
  // then refused for the service total, not the per-host limit.
  for (int host = 2; granted < 64; ++host) {
    for (int i = 0; i < 3 && granted < 64; ++i, ++granted) {
      ASSERT_EQ(FieldOf(subscribe(kCd, host), "TIMEOUT"), "Second-300") << from(host);
    }
  }
  EXPECT_EQ(Count(kCd), 64);
  EXPECT_EQ(subscribe(kCd, 30), too_many);

  // Once the first host's subscriptions have expired, it and others get in.
  clock_.Advance(chain_, 2100);
  EXPECT_EQ(FieldOf(subscribe(kCd, 1), "TIMEOUT"), "Second-300");
  EXPECT_EQ(FieldOf(subscribe(kCd, 30), "TIMEOUT"), "Second-300");
  // 64 minus host 1's three expired, plus the two new ones, gives 63. That holds only if a
  // subscription purges expired entries first.
  EXPECT_EQ(Count(kCd), 63) << "expired subscribers were not purged";
}

TEST_F(GenaServerTest, RenewalUnsubscribeAndRefusals) {
  Peer subscriber;
  std::string sid = FieldOf(Subscribe("/ContentDirectory/event", Callback(subscriber)), "SID");
  ASSERT_FALSE(sid.empty());
  const std::string precondition = "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n";

  // A renewal carries the SID and no CALLBACK. It keeps the SID and grants the newly asked
  // timeout. An unknown SID, or a SID sent to the other service, fails the precondition.
  EXPECT_EQ(Ask("SUBSCRIBE /ContentDirectory/event HTTP/1.1\r\nHOST: 127.0.0.1\r\nSID: " + sid +
                "\r\nTIMEOUT: Second-42\r\n\r\n"),
            MediaServer_SubscribeAnswer(sid.c_str(), 42));
  EXPECT_EQ(Ask("SUBSCRIBE /ContentDirectory/event HTTP/1.1\r\nHOST: 127.0.0.1\r\nSID: "
                "uuid:00000000-0000-0000-0000-000000000000\r\n\r\n"),
            precondition);
  EXPECT_EQ(Ask("SUBSCRIBE /ConnectionManager/event HTTP/1.1\r\nHOST: 127.0.0.1\r\nSID: " + sid + "\r\n\r\n"),
            precondition)
      << "a SID is known only to its own service";
  // A path that is not a service's event path gets its own 412 reason.
  EXPECT_EQ(Subscribe("/ContentDirectory/control", Callback(subscriber)),
            "HTTP/1.1 412 Invalid Service Name\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(Subscribe("/ContentDirectory/event", "<127.0.0.1/evt>"), precondition);
  EXPECT_EQ(Subscribe("/ContentDirectory/event", ""), precondition);

  EXPECT_EQ(Ask("UNSUBSCRIBE /ContentDirectory/control HTTP/1.1\r\nHOST: 127.0.0.1\r\nSID: " + sid + "\r\n\r\n"),
            precondition);
  // The first UNSUBSCRIBE succeeds, and a repeat finds no such SID.
  EXPECT_EQ(Ask("UNSUBSCRIBE /ContentDirectory/event HTTP/1.1\r\nHOST: 127.0.0.1\r\nSID: " + sid + "\r\n\r\n"),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(Ask("UNSUBSCRIBE /ContentDirectory/event HTTP/1.1\r\nHOST: 127.0.0.1\r\nSID: " + sid + "\r\n\r\n"),
            "HTTP/1.1 412 Invalid SID\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(Ask("SUBSCRIBE /ContentDirectory/event HTTP/1.1\r\nHOST: 127.0.0.1\r\nSID: " + sid + "\r\n\r\n"),
            precondition)
      << "renewed after UNSUBSCRIBE";
}

TEST_F(GenaServerTest, SubscriberThatNeverAnswersIsRemoved) {
  Peer subscriber;
  std::string sid = FieldOf(Subscribe("/ContentDirectory/event", Callback(subscriber)), "SID");
  ASSERT_FALSE(sid.empty());
  int fd = AcceptEvent(&subscriber);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(ReadMessage(fd).empty());
  // Closing without an answer is a failed delivery, which takes the subscriber out of the list.
  close(fd);  // the initial event gets no answer
  // The removal happens on the chain's thread, so the test polls for it.
  EXPECT_TRUE(dmstest::WaitUntil([&] { return Count("/ContentDirectory/event") == 0; }));
  EXPECT_EQ(Ask("UNSUBSCRIBE /ContentDirectory/event HTTP/1.1\r\nHOST: 127.0.0.1\r\nSID: " + sid + "\r\n\r\n"),
            "HTTP/1.1 412 Invalid SID\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(GenaServerTest, CallbackMustNotPointAwayFromTheSubscribersNetwork) {
  const std::string precondition = "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n";
  // A control point on loopback may not aim notifications at another host.
  EXPECT_EQ(Subscribe("/ContentDirectory/event", "<http://10.213.0.9:9/evt>"), precondition);
  EXPECT_EQ(Subscribe("/ContentDirectory/event", "<http://192.0.2.7:9/evt>"), precondition);
  // A hostname is refused at parsing, before any address rule applies.
  EXPECT_EQ(Subscribe("/ContentDirectory/event", "<http://localhost:9/evt>"), precondition);
  // It may name another address of this very host, as a control point on
  // this host does when it reaches the server through loopback.
  EXPECT_EQ(FieldOf(Subscribe("/ContentDirectory/event", "<http://10.213.0.1:9/evt>"), "TIMEOUT"),
            "Second-300");
  // On the test LAN, another host of the receiving interface's subnet is fine,
  // a host outside it is not.
  EXPECT_EQ(FieldOf(Subscribe("/ContentDirectory/event", "<http://10.213.0.77:9/evt>", "",
                            "10.213.0.2", "10.213.0.1"),
                  "TIMEOUT"),
            "Second-300");
  EXPECT_EQ(Subscribe("/ContentDirectory/event", "<http://10.213.1.77:9/evt>", "", "10.213.0.2",
                      "10.213.0.1"),
            precondition);
  // Only the two allowed subscriptions were recorded.
  EXPECT_EQ(Count("/ContentDirectory/event"), 2);
}

TEST_F(GenaServerTest, SettersFromOtherThreadsWhileSubscriptionsComeAndGo) {
  // A subscriber that answers everything it is sent.
  Peer subscriber;
  std::atomic<bool> stop{false};
  // Polls each open connection without blocking, so one silent connection cannot stall the others.
  // Everything read gets kSubscriberOk.
  std::thread answering([&] {
    std::vector<int> fds;
    while (!stop) {
      int fd = subscriber.Accept(20);
      if (fd >= 0) fds.push_back(fd);
      for (int f : fds) {
        pollfd p{f, POLLIN, 0};
        if (poll(&p, 1, 0) > 0 && !ReadMessage(f, 1000).empty()) SendAll(f, kSubscriberOk);
      }
    }
    for (int f : fds) close(f);
  });
  std::vector<std::thread> setters;
  for (int t = 0; t < 3; ++t) {
    // Three threads each set both variables 100 times while subscriptions are added and removed on
    // the main thread.
    setters.emplace_back([this, t] {
      for (uint32_t i = 0; i < 100; ++i) {
        MediaServer_SetEventedSystemUpdateID(eventing_, i);
        MediaServer_SetEventedValue(eventing_, MediaServer_EventedVariable::kCurrentConnectionIDs,
                                    t % 2 ? "0" : "1");
      }
    });
  }
  for (int i = 0; i < 10; ++i) {
    const char* path = i % 2 ? "/ContentDirectory/event" : "/ConnectionManager/event";
    // A host of its own each: one host gets three subscriptions of a service.
    const std::string from = "127.0.0." + std::to_string(i + 1);
    std::string sid = FieldOf(Subscribe(path, Callback(subscriber), "", from.c_str()), "SID");
    EXPECT_FALSE(sid.empty());
    if (i % 3 == 0) {
      Ask(std::string("UNSUBSCRIBE ") + path + " HTTP/1.1\r\nHOST: 127.0.0.1\r\nSID: " + sid + "\r\n\r\n");
    }
  }
  for (std::thread& t : setters) t.join();
  // Set after all setters have joined, so this is the last value written. It reads back as decimal
  // text.
  MediaServer_SetEventedSystemUpdateID(eventing_, 4242);
  EXPECT_EQ(MediaServer_GetEventedValue(eventing_, MediaServer_EventedVariable::kSystemUpdateID),
            "4242");
  // Stopped only after the checks. The answering thread then closes every connection it kept.
  stop = true;
  answering.join();
}

// The same through the stack's front door, with the stack's own lists and
// values and the setters the content logic calls.
TEST(GenaOnTheStack, SubscribeThroughTheFrontDoorAndRaiseSystemUpdateID) {
  dmstest::TestClock clock;
  // Here the stack builds its own web server, lists and values, and the setters below are the ones
  // the content logic calls.
  QeshChain* chain = QeshChain_Create();
  MediaServer* stack = MediaServer_Create(chain, "Gena", "11111111-2222-3333-4444-555555555555",
                                          "0000001", 1800, 0);
  MediaServer_SetSystemUpdateID(stack, 0);
  MediaServer_SetContainerUpdateIDs(stack, "");
  MediaServer_SetSourceProtocolInfo(stack, "http-get:*:*:*");
  MediaServer_SetSinkProtocolInfo(stack, "");
  MediaServer_SetCurrentConnectionIDs(stack, "");
  uint16_t port = QeshWebServer_GetPort(MediaServer_GetWebServer(stack));
  std::thread runner([chain] { QeshChain_Start(chain); });

  Peer subscriber;
  std::string request = "SUBSCRIBE /ContentDirectory/event HTTP/1.1\r\nHOST: 127.0.0.1:" +
                        std::to_string(port) + "\r\nCALLBACK: <http://127.0.0.1:" +
                        std::to_string(subscriber.port()) +
                        "/e>\r\nNT: upnp:event\r\nTIMEOUT: Second-1800\r\n\r\n";
  // The server listens from the chain's first turn on; the client tries
  // again until then.
  dmstest::HttpClient control(port);
  EXPECT_TRUE(control.connected() && SendAll(control.fd(), request));
  std::string answer = ReadMessage(control.fd());
  std::string sid = FieldOf(answer, "SID");
  // The TIMEOUT asked was Second-1800, but the grant is capped at 300.
  EXPECT_EQ(answer, MediaServer_SubscribeAnswer(sid.c_str(), 300));

  int fd = AcceptMovingClock(&clock, chain, &subscriber);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ReadMessage(fd), ExpectedNotify("/e", subscriber.port(), sid, 0,
                                            "ContainerUpdateIDs></ContainerUpdateIDs>"
                                            "</e:property><e:property><SystemUpdateID>0"
                                            "</SystemUpdateID"));
  SendAll(fd, kSubscriberOk);
  // A setter on another thread still produces the next NOTIFY, with SEQ 1.
  std::thread([stack] { MediaServer_SetSystemUpdateID(stack, 1); }).join();
  EXPECT_EQ(ReadMessage(fd), ExpectedNotify("/e", subscriber.port(), sid, 1,
                                            "SystemUpdateID>1</SystemUpdateID"));
  SendAll(fd, kSubscriberOk);
  close(fd);
  // The chain is stopped and its thread joined before the test returns.
  QeshChain_Stop(chain);
  runner.join();
}

}  // namespace
