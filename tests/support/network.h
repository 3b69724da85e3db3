// Test support for the network tests: the test LAN reduced to one address
// beside loopback, a second host behind a link of its own, a chain turning
// on its own thread, and a UDP endpoint that listens to the SSDP group or
// sends searches.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/chain.h"
#include "tests/support/test_clock.h"

namespace dmstest {

// Takes lan1 down so that the host has exactly two addresses, 10.213.0.1 and
// 127.0.0.1 (lan1 would otherwise see, and report, every datagram of lan0
// a second time). Safe to call more than once.
inline void SetLan1Up(bool up) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lan1", IFNAMSIZ - 1);
  if (ioctl(s, SIOCGIFFLAGS, &request) == 0) {
    request.ifr_flags = static_cast<short>(up ? (request.ifr_flags | IFF_UP)
                                              : (request.ifr_flags & ~IFF_UP));
    ioctl(s, SIOCSIFFLAGS, &request);
  }
  close(s);
}
inline void UseTwoAddresses() { SetLan1Up(false); }

inline const std::vector<std::string>& TwoAddresses() {
  static const std::vector<std::string> kAddresses = {"10.213.0.1", "127.0.0.1"};
  return kAddresses;
}

// A second host: a network namespace of its own, joined to this one by a
// link of its own (here `local_link`, there `remote_link`), with a multicast
// route through it. Give each side its addresses with AddLocalAddress and
// AddRemoteAddress; Inside() makes sockets that live on the other host. The
// namespace and both ends of the link go with the object. Needs the rights
// that `ip netns add` needs (the test namespaces have them).
class OtherHost {
 public:
  OtherHost(const std::string& local_link = "host0", const std::string& remote_link = "host1")
      : name_("dms-host-" + std::to_string(getpid())), local_link_(local_link),
        remote_link_(remote_link) {
    ok_ = Ip("netns add " + name_) &&
          Ip("link add " + local_link_ + " type veth peer name " + remote_link_ + " netns " +
             name_) &&
          Ip("link set " + local_link_ + " up multicast on") && Remote("link set lo up") &&
          Remote("link set " + remote_link_ + " up multicast on") &&
          Remote("route add 224.0.0.0/4 dev " + remote_link_);
  }
  ~OtherHost() {
    Ip("link del " + local_link_);
    Ip("netns del " + name_);
  }
  OtherHost(const OtherHost&) = delete;
  OtherHost& operator=(const OtherHost&) = delete;

  // False when the namespace or the link could not be made.
  bool ok() const { return ok_; }
  bool AddLocalAddress(const std::string& cidr) {
    return Ip("addr add " + cidr + " dev " + local_link_);
  }
  bool AddRemoteAddress(const std::string& cidr) {
    return Remote("addr add " + cidr + " dev " + remote_link_);
  }
  // Runs `make` on this thread moved into the other host's namespace, and
  // moves it back: sockets it opens stay on the other host.
  template <typename Make>
  auto Inside(Make make) -> decltype(make()) {
    int here = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int there = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    if (there >= 0) setns(there, CLONE_NEWNET);
    auto made = make();
    setns(here, CLONE_NEWNET);
    close(here);
    if (there >= 0) close(there);
    return made;
  }

 private:
  static bool Ip(const std::string& arguments) {
    return std::system(("ip " + arguments + " 2>/dev/null").c_str()) == 0;
  }
  bool Remote(const std::string& arguments) { return Ip("-n " + name_ + " " + arguments); }

  std::string name_, local_link_, remote_link_;
  bool ok_ = false;
};

// A chain whose loop runs on a thread of its own from Start() to Stop().
class ChainThread {
 public:
  ChainThread() : chain_(QeshChain_Create()) {}
  ~ChainThread() { Stop(); }
  QeshChain* chain() const { return chain_; }
  void Start() {
    started_ = true;
    thread_ = std::thread([chain = chain_] { QeshChain_Start(chain); });
  }
  // Ends the loop and waits until every link has been destroyed. A chain that
  // never ran is ended here, so its links are destroyed all the same.
  void Stop() {
    if (thread_.joinable()) {
      QeshChain_Stop(chain_);
      thread_.join();
    } else if (!started_) {
      started_ = true;
      QeshChain_Stop(chain_);
      QeshChain_Start(chain_);
    }
  }

 private:
  QeshChain* chain_;
  bool started_ = false;
  std::thread thread_;
};

struct Datagram {
  std::string text;
  std::string from;  // dotted source address
  int from_port = 0;
};

// A UDP endpoint. As a listener it is bound to port 1900 and joined to the
// SSDP group on every address given; otherwise it is bound to `address` on
// any port and sends searches.
class UdpEndpoint {
 public:
  explicit UdpEndpoint(const std::vector<std::string>& group_interfaces)
      : UdpEndpoint("", group_interfaces) {}
  explicit UdpEndpoint(const std::string& address = "127.0.0.1",
                       const std::vector<std::string>& group_interfaces = {}) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    if (group_interfaces.empty()) {
      bound.sin_addr.s_addr = inet_addr(address.c_str());
    } else {
      bound.sin_port = htons(1900);
    }
    bind(fd_, reinterpret_cast<sockaddr*>(&bound), sizeof(bound));
    for (const std::string& itf : group_interfaces) {
      ip_mreq request{};
      request.imr_multiaddr.s_addr = inet_addr("239.255.255.250");
      request.imr_interface.s_addr = inet_addr(itf.c_str());
      setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof(request));
    }
    int all = 0;
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_ALL, &all, sizeof(all));
  }
  ~UdpEndpoint() { close(fd_); }

  // Sends to the group through the interface with the given address.
  void SendToGroup(const std::string& text, const std::string& interface_address) {
    in_addr itf{};
    itf.s_addr = inet_addr(interface_address.c_str());
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &itf, sizeof(itf));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1900);
    to.sin_addr.s_addr = inet_addr("239.255.255.250");
    sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }

  // Sends to one address and port.
  void SendTo(const std::string& text, const std::string& address, int port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = inet_addr(address.c_str());
    sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }

  // Collects datagrams until `done` holds for what has arrived, or until the
  // time is up.
  std::vector<Datagram> Receive(int max_ms,
                                const std::function<bool(const std::vector<Datagram>&)>& done) {
    std::vector<Datagram> got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(max_ms);
    while (!done(got)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) break;
      timeval tv{static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000)};
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      char buffer[4096];
      sockaddr_in from{};
      socklen_t from_length = sizeof(from);
      ssize_t n = recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from),
                           &from_length);
      if (n < 0) continue;
      char text[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
      got.push_back({std::string(buffer, static_cast<size_t>(n)), text, ntohs(from.sin_port)});
    }
    return got;
  }
  std::vector<Datagram> ReceiveFor(int ms) {
    return Receive(ms, [](const std::vector<Datagram>&) { return false; });
  }

 private:
  int fd_ = -1;
};

// Collects datagrams as UdpEndpoint::Receive does while the test clock moves
// on by step_ms at a time (waking the chain), until `done` holds for what has
// arrived or limit_ms of clock time went by.
inline std::vector<Datagram> ReceiveMovingClock(
    UdpEndpoint* endpoint, dmstest::TestClock* clock, QeshChain* chain, int limit_ms,
    const std::function<bool(const std::vector<Datagram>&)>& done, int step_ms = 100) {
  std::vector<Datagram> got;
  clock->AdvanceUntil(chain, [&] {
    std::vector<Datagram> more = endpoint->ReceiveFor(5);
    got.insert(got.end(), more.begin(), more.end());
    return done(got);
  }, limit_ms, step_ms);
  return got;
}

// Datagrams whose text holds `needle`.
inline std::vector<Datagram> Containing(const std::vector<Datagram>& all,
                                        const std::string& needle) {
  std::vector<Datagram> out;
  for (const Datagram& d : all) {
    if (d.text.find(needle) != std::string::npos) out.push_back(d);
  }
  return out;
}

}  // namespace dmstest
