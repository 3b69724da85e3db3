// Datagram sockets on the chain and the local address list.
#include "runtime/udp_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/local_address.h"
#include "tests/support/network.h"
#include "tests/support/wait_until.h"

namespace {

// Filled by Collect on the chain thread and read by the test thread, hence the lock.
struct Received {
  std::mutex lock;
  std::vector<std::string> datagrams;
  std::vector<std::string> senders;
};

// Copies exactly length bytes, since the payload is given by length and not by a terminator, and
// records the sender as "address:port".
void Collect(QeshAsyncSocket*, char* data, int length, uint32_t sender, uint16_t port,
             void* user, void*, int*) {
  auto* received = static_cast<Received*>(user);
  std::lock_guard<std::mutex> guard(received->lock);
  received->datagrams.emplace_back(data, static_cast<size_t>(length));
  received->senders.push_back(QeshAddressText(sender) + ":" + std::to_string(port));
}

}  // namespace

TEST(LocalAddresses, InterfacesThatAreUpThenLoopback) {
  dmstest::SetLan1Up(true);
  uint32_t* list = nullptr;
  // Returns the count and hands over an array that the caller frees with std::free.
  int count = QeshGetLocalIPAddressList(&list);
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) texts.push_back(QeshAddressText(list[i]));
  std::free(list);
  ASSERT_GE(texts.size(), 3u);  // the test LAN's two addresses and loopback
  // Loopback comes last, after the addresses of interfaces that are up.
  EXPECT_EQ(texts.back(), "127.0.0.1");
  EXPECT_NE(std::find(texts.begin(), texts.end(), "10.213.0.1"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "10.213.0.2"), texts.end());

  // With lan1 down, the list must match exactly the two-address list the support code expects.
  dmstest::UseTwoAddresses();  // lan1 down: its address is no longer listed
  count = QeshGetLocalIPAddressList(&list);
  texts.clear();
  for (int i = 0; i < count; ++i) texts.push_back(QeshAddressText(list[i]));
  std::free(list);
  EXPECT_EQ(texts, dmstest::TwoAddresses());

  // The same list with the interface and netmask of each address; an
  // address with a label belongs to the interface before the colon.
  ASSERT_EQ(std::system("ip addr add 10.213.7.1/16 dev lan0 label lan0:7"), 0);
  // The entries keep the same order: lan0's own address, its labelled extra address, then
  // loopback.
  std::vector<QeshLocalAddress> entries = QeshGetLocalAddresses();
  ASSERT_EQ(entries.size(), 3u);
  const unsigned lan0 = if_nametoindex("lan0");
  const struct {
    const char* address;
    const char* netmask;
    unsigned interface_index;
  } expected[] = {{"10.213.0.1", "255.255.255.0", lan0},
                  {"10.213.7.1", "255.255.0.0", lan0},
                  {"127.0.0.1", "255.0.0.0", if_nametoindex("lo")}};
  // The labelled address "lan0:7" must report lan0's index, the name before the colon.
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(QeshAddressText(entries[i].address), expected[i].address);
    EXPECT_EQ(QeshAddressText(entries[i].netmask), expected[i].netmask) << expected[i].address;
    EXPECT_EQ(entries[i].interface_index, expected[i].interface_index) << expected[i].address;
  }
  // Removes the extra address so later tests see the two-address setup again.
  ASSERT_EQ(std::system("ip addr del 10.213.7.1/16 dev lan0"), 0);
}

TEST(UdpSocket, EachDatagramIsDeliveredWholeAndAlone) {
  Received received;
  dmstest::ChainThread chain;
  // The range asks for a port from 50000 up to but not including 50010; the 1 before the callback
  // asks for address reuse, unlike the 0 in the port-rules test.
  QeshAsyncSocket* ranged = QeshAsyncUDPSocket_Create(
      chain.chain(), 4096, inet_addr("127.0.0.1"), 50000, 50010, 1, Collect, nullptr, &received);
  ASSERT_NE(ranged, nullptr);
  uint16_t ranged_port = QeshAsyncUDPSocket_GetBoundPort(ranged);
  EXPECT_GE(ranged_port, 50000);
  EXPECT_LT(ranged_port, 50010);
  chain.Start();

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = inet_addr("127.0.0.1");
  to.sin_port = htons(ranged_port);
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const std::string twenty(20, 'a'), ten(10, 'b');
  // Two datagrams of different sizes: each must arrive as its own callback with its own length,
  // not merged or split.
  sendto(fd, twenty.data(), twenty.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  sendto(fd, ten.data(), ten.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  sockaddr_in mine{};
  socklen_t mine_length = sizeof(mine);
  // sendto bound the sending socket to some port; getsockname reads it back for the sender check.
  getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &mine_length);
  // The result is not checked here; the ASSERT_EQ on the count below reports a shortfall.
  dmstest::WaitUntil([&] {
    std::lock_guard<std::mutex> guard(received.lock);
    return received.datagrams.size() >= 2;
  }, 2000);
  close(fd);
  chain.Stop();
  ASSERT_EQ(received.datagrams.size(), 2u);
  EXPECT_EQ(received.datagrams[0], twenty);
  EXPECT_EQ(received.datagrams[1], ten);
  EXPECT_EQ(received.senders[1], "127.0.0.1:" + std::to_string(ntohs(mine.sin_port)));
}

// Where each datagram arrived: the interface, and the local address a reply
// goes out from (for a unicast, the address it was sent to).
struct Arrivals {
  std::mutex lock;
  std::vector<std::pair<unsigned, std::string>> seen;
};

void CollectArrival(QeshAsyncSocket* socket, char*, int, uint32_t, uint16_t, void* user, void*,
                    int*) {
  unsigned interface_index = 0;
  uint32_t reply_address = 0;
  // Read inside the callback, where it describes the datagram being delivered.
  QeshAsyncSocket_GetArrival(socket, &interface_index, &reply_address);
  auto* arrivals = static_cast<Arrivals*>(user);
  std::lock_guard<std::mutex> guard(arrivals->lock);
  arrivals->seen.emplace_back(interface_index, QeshAddressText(reply_address));
}

TEST(UdpSocket, EachDatagramSaysWhereItArrived) {
  dmstest::UseTwoAddresses();
  Arrivals arrivals;
  dmstest::ChainThread chain;
  // Bound to every address on port 1900 with reuse, so both the multicast and the unicast below
  // reach it.
  QeshAsyncSocket* receiver = QeshAsyncUDPSocket_Create(
      chain.chain(), 4096, htonl(INADDR_ANY), 1900, 1900, 1, CollectArrival, nullptr, &arrivals);
  ASSERT_NE(receiver, nullptr);
  ASSERT_EQ(QeshAsyncUDPSocket_JoinMulticastGroup(receiver, inet_addr("10.213.0.1"),
                                                  inet_addr("239.255.255.250")),
            0);
  chain.Start();

  dmstest::UdpEndpoint sender("10.213.0.1");
  // Sends to the multicast group out through the interface that holds 10.213.0.1.
  sender.SendToGroup("through lan0", "10.213.0.1");
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = inet_addr("10.213.0.1");
  to.sin_port = htons(1900);
  // A unicast to the same local address and port.
  sendto(fd, "unicast", 7, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  close(fd);
  dmstest::WaitUntil([&] {
    std::lock_guard<std::mutex> guard(arrivals.lock);
    return arrivals.seen.size() >= 2;
  }, 2000);
  chain.Stop();
  ASSERT_EQ(arrivals.seen.size(), 2u);
  // A datagram this host sends to one of its own addresses counts as
  // arriving on the interface that holds that address.
  const auto lan0 = std::make_pair(if_nametoindex("lan0"), std::string("10.213.0.1"));
  // For the multicast too, the reply address is the interface's own address, not the group
  // address.
  EXPECT_EQ(arrivals.seen[0], lan0);
  EXPECT_EQ(arrivals.seen[1], lan0);
}

TEST(UdpSocket, PortRulesAndMulticastJoin) {
  dmstest::ChainThread chain;
  // A fixed port that is taken without address reuse gives no socket.
  QeshAsyncSocket* first = QeshAsyncUDPSocket_Create(chain.chain(), 4096, inet_addr("127.0.0.1"),
                                                     45001, 45001, 0, nullptr, nullptr, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(QeshAsyncUDPSocket_GetBoundPort(first), 45001);
  // The same fixed port without reuse cannot be bound again, so creation gives null.
  EXPECT_EQ(QeshAsyncUDPSocket_Create(chain.chain(), 4096, inet_addr("127.0.0.1"), 45001, 45001,
                                      0, nullptr, nullptr, nullptr),
            nullptr);
  // The highest port of a range is never chosen: a one-port range binds its
  // lowest port every time.
  for (int i = 0; i < 5; ++i) {
    // Each two-port range binds its lower port, since the upper one is never chosen.
    QeshAsyncSocket* s = QeshAsyncUDPSocket_Create(chain.chain(), 4096, inet_addr("127.0.0.1"),
                                                   46000 + i * 2, 46001 + i * 2, 0, nullptr,
                                                   nullptr, nullptr);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(QeshAsyncUDPSocket_GetBoundPort(s), 46000 + i * 2);
  }
  // A join records the interface; a failed join records none.
  QeshAsyncSocket* joined = QeshAsyncUDPSocket_Create(chain.chain(), 4096, htonl(INADDR_ANY),
                                                      1900, 1900, 1, nullptr, nullptr, nullptr);
  ASSERT_NE(joined, nullptr);
  EXPECT_EQ(QeshAsyncUDPSocket_JoinMulticastGroup(joined, inet_addr("127.0.0.1"),
                                                  inet_addr("239.255.255.250")),
            0);
  // After a successful join the socket reports the interface address it joined on.
  EXPECT_EQ(QeshAsyncSocket_GetLocalInterface(joined), inet_addr("127.0.0.1"));
  EXPECT_NE(QeshAsyncUDPSocket_JoinMulticastGroup(joined, inet_addr("10.99.99.99"),
                                                  inet_addr("239.255.255.250")),
            0);
  // The failed join clears the recorded interface to 0 instead of keeping loopback.
  EXPECT_EQ(QeshAsyncSocket_GetLocalInterface(joined), 0u);
}
