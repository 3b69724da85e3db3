#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "upnp/gena_subscribers.h"
#include "upnp/gena_texts.h"

namespace {

uint32_t Ip(const char* dotted) { return inet_addr(dotted); }

TEST(GenaTexts, SidsAreWellFormedAndDistinct) {
  std::set<std::string> seen;
  const std::regex shape("uuid:[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  for (int i = 0; i < 200; ++i) {
    char sid[kMediaServerSidLength + 1];
    MediaServer_MakeSid(sid);
    ASSERT_EQ(std::string(sid).size(), 41u);
    ASSERT_TRUE(std::regex_match(sid, shape)) << sid;
    seen.insert(sid);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(GenaTexts, GrantedSeconds) {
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
    int length = c.timeout ? static_cast<int>(std::string(c.timeout).size()) : 0;
    EXPECT_EQ(MediaServer_GrantedSeconds(c.timeout, length), c.granted)
        << (c.timeout ? c.timeout : "(none)");
  }
}

TEST(GenaTexts, CallbackUrls) {
  struct Case {
    const char* value;
    int result;
    const char* host;
    uint16_t port;
    const char* path;
  } cases[] = {
      {"<http://192.168.1.20:49152/evt>", 0, "192.168.1.20", 49152, "/evt"},
      {"<http://10.0.0.5/a/b?c=d>", 0, "10.0.0.5", 80, "/a/b?c=d"},
      {"<http://10.0.0.5:8080>", 0, "10.0.0.5", 8080, "/"},
      {"<http://10.0.0.5>", 0, "10.0.0.5", 80, "/"},
      {"<http://10.0.0.1:1/first><http://10.0.0.2:2/second>", 0, "10.0.0.2", 2, "/second"},
      {"http://10.0.0.5:9/no-brackets", 0, "10.0.0.5", 9, "/no-brackets"},
      {"<10.0.0.5:9/evt>", -1, nullptr, 0, nullptr},
      {"<http://host.example:9/evt>", -1, nullptr, 0, nullptr},
      {"<http://10.0.0:9/evt>", -1, nullptr, 0, nullptr},
      {"<http://10.0.0.5:x/evt>", -1, nullptr, 0, nullptr},
      {"<http://10.0.0.5:0/evt>", -1, nullptr, 0, nullptr},
      {"<http://10.0.0.5:65536/evt>", -1, nullptr, 0, nullptr},
      {"<http://10.0.0.5:/evt>", -1, nullptr, 0, nullptr},
      {"<http://:9/evt>", -1, nullptr, 0, nullptr},
  };
  for (const Case& c : cases) {
    MediaServer_Callback callback;
    std::string value = c.value;
    ASSERT_EQ(MediaServer_ParseCallback(value.data(), static_cast<int>(value.size()), &callback),
              c.result)
        << c.value;
    if (c.result != 0) continue;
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
  EXPECT_FALSE(MediaServer_IsCallbackAllowed(Ip("10.213.0.77"), Ip("10.213.0.2"), 0, 0));
}

TEST(GenaTexts, NetmaskOfTheLocalInterfaces) {
  // Tests run in a private namespace with loopback and the 10.213.0.0/24 test LAN.
  EXPECT_EQ(MediaServer_InterfaceNetmask(Ip("127.0.0.1")), Ip("255.0.0.0"));
  EXPECT_EQ(MediaServer_InterfaceNetmask(Ip("10.213.0.1")), Ip("255.255.255.0"));
  EXPECT_EQ(MediaServer_InterfaceNetmask(Ip("192.0.2.1")), 0xffffffffu);
}

TEST(GenaTexts, NotifyRequestByteForByte) {
  std::string property = MediaServer_PropertyText("SystemUpdateID", "5");
  EXPECT_EQ(property, "SystemUpdateID>5</SystemUpdateID");
  std::string sid = "uuid:01234567-89ab-cdef-0123-456789abcdef";
  std::string text = MediaServer_FormatNotify("/evt", Ip("192.168.1.20"), 49152, sid.c_str(), 7,
                                              property);
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><e:propertyset "
      "xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><SystemUpdateID>5</SystemUpdateID>"
      "</e:property></e:propertyset>";
  EXPECT_EQ(body.size(), property.size() + 137);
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
  EXPECT_EQ(MediaServer_ConnectionManagerInitialProperty("http-get:*:*:*", "", "0"),
            "SourceProtocolInfo>http-get:*:*:*</SourceProtocolInfo></e:property><e:property>"
            "<SinkProtocolInfo></SinkProtocolInfo></e:property><e:property>"
            "<CurrentConnectionIDs>0</CurrentConnectionIDs");
  EXPECT_EQ(MediaServer_ContentDirectoryInitialProperty("", "3"),
            "ContainerUpdateIDs></ContainerUpdateIDs></e:property><e:property>"
            "<SystemUpdateID>3</SystemUpdateID");
  EXPECT_EQ(MediaServer_SubscribeAnswer("uuid:x", 60),
            "HTTP/1.1 200 OK\r\nSERVER: WINDOWS, UPnP/1.0, Zolta Nimbleweft/1.0.2777\r\n"
            "SID: uuid:x\r\nTIMEOUT: Second-60\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(MediaServer_UnsubscribeAnswer(true), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(MediaServer_UnsubscribeAnswer(false),
            "HTTP/1.1 412 Invalid SID\r\nContent-Length: 0\r\n\r\n");
}

// ---- Subscriber lists -------------------------------------------------------

MediaServer_Subscriber* NewSubscriber(const char* sid, time_t expiry) {
  auto* s = new MediaServer_Subscriber;
  std::snprintf(s->sid, sizeof s->sid, "%s", sid);
  s->sid_length = static_cast<int>(std::string(sid).size());
  s->expiry = expiry;
  return s;
}

std::string Sids(const MediaServer_SubscriberList& list) {
  std::string out;
  for (MediaServer_Subscriber* s = list.head; s != nullptr; s = s->next) {
    out += s->sid;
    out += ' ';
  }
  return out;
}

TEST(GenaSubscribers, NewestFirstExactLookupAndRemoval) {
  MediaServer_SubscriberList list;
  MediaServer_AddSubscriber(&list, NewSubscriber("uuid:a", 100));
  MediaServer_AddSubscriber(&list, NewSubscriber("uuid:b", 100));
  MediaServer_AddSubscriber(&list, NewSubscriber("uuid:c", 100));
  EXPECT_EQ(Sids(list), "uuid:c uuid:b uuid:a ");
  EXPECT_EQ(list.count, 3);

  EXPECT_EQ(MediaServer_FindSubscriber(&list, "uuid:b", 6), list.head->next);
  EXPECT_EQ(MediaServer_FindSubscriber(&list, "uuid:b", 5), nullptr);  // a prefix is no match
  EXPECT_EQ(MediaServer_FindSubscriber(&list, "UUID:B", 6), nullptr);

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
  s->references += 2;
  MediaServer_CompleteNotify(s, true);  // any status keeps it
  EXPECT_EQ(list.count, 1);
  MediaServer_CompleteNotify(s, false);  // no answer: out of the list, list reference dropped
  EXPECT_EQ(list.count, 0);
  EXPECT_EQ(list.head, nullptr);
}

}  // namespace
