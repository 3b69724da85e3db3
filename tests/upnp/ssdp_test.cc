// SSDP over real sockets with two local addresses: the byebye set, the
// announcement burst, search answers and the byebye at the end.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/chain.h"
#include "upnp/ssdp.h"
#include "upnp/ssdp_texts.h"
#include "tests/support/network.h"

using dmstest::Containing;
using dmstest::Datagram;
using dmstest::TwoAddresses;
using dmstest::UdpEndpoint;

namespace {

const std::string kUdn = "5F0C1E2A-AAAA-BBBB-CCCC-0123456789AB";
constexpr int kPort = 43210;

// Runs SSDP on a chain the way the stack does: start on the first turn,
// byebye when the chain ends.
class SsdpLink : public ChainLink {
 public:
  explicit SsdpLink(MediaServer_Ssdp* ssdp) : ssdp_(ssdp) {}
  void PreSelect(QeshSocketSet*, QeshSocketSet*, QeshSocketSet*, int*) override {
    if (!started_) {
      started_ = true;
      MediaServer_SsdpStart(ssdp_);
    }
  }
  void Destroy() override { MediaServer_SsdpSendByebye(ssdp_); }

 private:
  MediaServer_Ssdp* ssdp_;
  bool started_ = false;
};

class SsdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dmstest::UseTwoAddresses();
    listener_ = std::make_unique<UdpEndpoint>(TwoAddresses());
    ssdp_.chain = chain_.chain();
    ssdp_.timers = QeshChain_GetTimer(chain_.chain());
    ssdp_.udn = kUdn;
    ssdp_.port = kPort;
    ssdp_.notify_period = 1800;
    QeshChain_AddLink(chain_.chain(), new SsdpLink(&ssdp_));
    MediaServer_SsdpOpen(&ssdp_);
    chain_.Start();
  }
  // The chain's last turn still uses ssdp_, so it ends before the members go.
  void TearDown() override { chain_.Stop(); }

  std::string Alive(int kind, const std::string& address) {
    return MediaServer_SsdpAliveText(kUdn, kind, inet_addr(address.c_str()), kPort, 1800);
  }
  std::string Response(int kind, const std::string& address) {
    return MediaServer_SsdpSearchResponseText(kUdn, kind, inet_addr(address.c_str()), kPort,
                                              1800);
  }

  static std::string Search(const std::string& st, const std::string& mx,
                            const std::string& man = "\"ssdp:discover\"",
                            const std::string& version = "1.1") {
    return "M-SEARCH * HTTP/" + version + "\r\nHOST: 239.255.255.250:1900\r\nMAN: " + man +
           "\r\nMX: " + mx + "\r\nST: " + st + "\r\n\r\n";
  }

  // The multiset of (text, source) pairs.
  static std::multiset<std::pair<std::string, std::string>> Bag(const std::vector<Datagram>& d) {
    std::multiset<std::pair<std::string, std::string>> bag;
    for (const Datagram& x : d) bag.insert({x.text, x.from});
    return bag;
  }

  // Datagrams to `endpoint` until `done` holds, the clock moving on meanwhile.
  std::vector<Datagram> Receive(UdpEndpoint* endpoint, int limit_ms,
                                const std::function<bool(const std::vector<Datagram>&)>& done) {
    return dmstest::ReceiveMovingClock(endpoint, &clock_, chain_.chain(), limit_ms, done);
  }
  static bool Never(const std::vector<Datagram>&) { return false; }

  dmstest::TestClock clock_;  // made before the chain, gone after it
  dmstest::ChainThread chain_;
  MediaServer_Ssdp ssdp_;
  std::unique_ptr<UdpEndpoint> listener_;
};

}  // namespace

TEST_F(SsdpTest, ByebyeFirstThenAliveBurstFromEveryAddressThenByebyeAtTheEnd) {
  const size_t alive_count = 5 * TwoAddresses().size();
  std::vector<Datagram> got = Receive(listener_.get(), 6000, [&](const std::vector<Datagram>& d) {
    return Containing(d, "ssdp:alive").size() >= alive_count;
  });

  // Each kind twice per address, all before the first alive.
  std::multiset<std::pair<std::string, std::string>> expected_byebye;
  for (const std::string& address : TwoAddresses()) {
    for (int round = 0; round < 2; ++round) {
      for (int kind = 1; kind <= 5; ++kind) {
        expected_byebye.insert({MediaServer_SsdpByebyeText(kUdn, kind), address});
      }
    }
  }
  ASSERT_GE(got.size(), expected_byebye.size());
  std::vector<Datagram> first(got.begin(), got.begin() + static_cast<long>(expected_byebye.size()));
  EXPECT_EQ(Bag(first), expected_byebye);

  std::multiset<std::pair<std::string, std::string>> expected_alive;
  for (const std::string& address : TwoAddresses()) {
    for (int kind = 1; kind <= 5; ++kind) expected_alive.insert({Alive(kind, address), address});
  }
  EXPECT_EQ(Bag(Containing(got, "ssdp:alive")), expected_alive);

  chain_.Stop();
  std::vector<Datagram> end = listener_->Receive(3000, [&](const std::vector<Datagram>& d) {
    return Containing(d, "ssdp:byebye").size() >= expected_byebye.size();
  });
  EXPECT_EQ(Bag(Containing(end, "ssdp:byebye")), expected_byebye);
}

TEST_F(SsdpTest, SearchesAreAnsweredOncePerKindByTheRules) {
  UdpEndpoint client;
  // None of these may be answered.
  client.SendToGroup(Search("ssdp:all", "1", "ssdp:discover"), "127.0.0.1");
  client.SendToGroup(Search("ssdp:all", "1", "\"ssdp:discover\"", "1.0"), "127.0.0.1");
  client.SendToGroup(Search("ssdp:all", "x1"), "127.0.0.1");
  client.SendToGroup(Search("ssdp:all", "-1"), "127.0.0.1");
  client.SendToGroup(Search("urn:schemas-upnp-org:device:MediaServer:2", "0"), "127.0.0.1");
  client.SendToGroup(Search("urn:schemas-upnp-org:device:MediaRenderer:1", "0"), "127.0.0.1");
  client.SendToGroup("NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n\r\n", "127.0.0.1");
  client.SendToGroup("garbage", "127.0.0.1");
  // ssdp:all with MX 0 is answered at once: five answers, once, from the
  // address of the interface the search came in on.
  client.SendToGroup(Search("ssdp:all", "0"), "127.0.0.1");

  std::multiset<std::pair<std::string, std::string>> expected;
  for (int kind = 1; kind <= 5; ++kind) expected.insert({Response(kind, "127.0.0.1"), "127.0.0.1"});
  std::vector<Datagram> got = Receive(&client, 5000, [&](const std::vector<Datagram>& d) {
    return d.size() >= expected.size();
  });
  // Late duplicates or answers to the refused searches would arrive by now.
  std::vector<Datagram> more = Receive(&client, 2500, Never);
  got.insert(got.end(), more.begin(), more.end());
  EXPECT_EQ(Bag(got), expected);
}

TEST_F(SsdpTest, SearchesThroughTheLanAndForSingleTargets) {
  UdpEndpoint client("10.213.0.1");
  // Over the LAN interface, for the device UUID and for a service type.
  client.SendToGroup(Search("uuid:" + kUdn, "1"), "10.213.0.1");
  client.SendToGroup(Search("urn:schemas-upnp-org:service:ContentDirectory:1", "120"),
                     "10.213.0.1");
  std::multiset<std::pair<std::string, std::string>> expected = {
      {Response(2, "10.213.0.1"), "10.213.0.1"}, {Response(5, "10.213.0.1"), "10.213.0.1"}};
  // MX 120 is lowered to 10: the answer comes within ten seconds.
  std::vector<Datagram> got = Receive(&client, 13000, [&](const std::vector<Datagram>& d) {
    return d.size() >= expected.size();
  });
  std::vector<Datagram> more = Receive(&client, 500, Never);
  got.insert(got.end(), more.begin(), more.end());
  EXPECT_EQ(Bag(got), expected);
  for (const Datagram& d : Containing(got, "ST: uuid:")) {
    EXPECT_NE(d.text.find("USN: uuid:" + kUdn + "\r\n"), std::string::npos);
  }
}

// A control point on another host, behind a link that carries two subnets
// on our side, as a PC with a second network (Docker, a VPN) has: it is
// answered once per kind, only with our address on its own subnet, whatever
// other addresses the device holds.
class SsdpOtherHostTest : public SsdpTest {
 protected:
  SsdpOtherHostTest() {
    // Made before SetUp, so that the device opens its sockets on them.
    addresses_ok_ = other_.ok() && other_.AddLocalAddress("10.213.3.1/24") &&
                    other_.AddLocalAddress("10.213.4.1/24") &&
                    other_.AddRemoteAddress("10.213.3.2/24") &&
                    other_.AddRemoteAddress("10.213.4.2/24");
  }
  dmstest::OtherHost other_;
  bool addresses_ok_ = false;
};

TEST_F(SsdpOtherHostTest, AnsweredOnlyWithTheAddressOnTheSearchersNetwork) {
  ASSERT_TRUE(addresses_ok_);
  struct Case {
    const char* searcher;
    const char* via;  // "": a unicast search to `answer`
    const char* answer;
  } cases[] = {{"10.213.3.2", "10.213.3.2", "10.213.3.1"},
               {"10.213.4.2", "10.213.4.2", "10.213.4.1"},
               {"10.213.3.2", "", "10.213.4.1"}};
  for (const Case& c : cases) {
    auto client = other_.Inside([&] { return std::make_unique<UdpEndpoint>(c.searcher); });
    if (*c.via != 0) {
      client->SendToGroup(Search("ssdp:all", "0"), c.via);
    } else {
      client->SendTo(Search("ssdp:all", "0"), c.answer, 1900);
    }
    std::multiset<std::pair<std::string, std::string>> expected;
    for (int kind = 1; kind <= 5; ++kind) expected.insert({Response(kind, c.answer), c.answer});
    std::vector<Datagram> got = Receive(client.get(), 5000, [&](const std::vector<Datagram>& d) {
      return d.size() >= expected.size();
    });
    std::vector<Datagram> more = Receive(client.get(), 1000, Never);
    got.insert(got.end(), more.begin(), more.end());
    EXPECT_EQ(Bag(got), expected) << c.searcher << " via " << c.via;
  }
}
