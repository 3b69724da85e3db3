// SSDP texts and the search rules, checked byte for byte without sockets.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/packet.h"
#include "upnp/ssdp_texts.h"

namespace {

const std::string kUdn = "0A1B2C3D-0000-1111-2222-333344445555";

// inet_addr gives the address in network byte order, the form the address arguments of the
// functions under test take here; expected answers are compared as dotted text.
uint32_t Address(const char* text) { return inet_addr(text); }

// Parses a request head the way the receiver does and runs the search check.
struct Search {
  // Check leaves these defaults when the parser rejects the head: not accepted, empty target, mx
  // -1.
  bool accepted = false;
  std::string target;
  int mx = -1;
};

// Parses a copy of head, so the caller's string is never handed to the parser.
Search Check(const std::string& head) {
  std::string buffer = head;
  Search result;
  QeshPacket* packet = QeshPacket_Parse(buffer.data(), static_cast<int>(buffer.size()));
  // A head that does not parse returns before the check, and nothing is freed because nothing was
  // allocated.
  if (packet == nullptr) return result;
  result.accepted = MediaServer_SsdpCheckSearch(packet, &result.target, &result.mx);
  // The packet is freed only after the check; result.target is a std::string, so it holds its own
  // text.
  QeshPacket_Free(packet);
  return result;
}

std::string MSearch(const std::string& fields, const std::string& version = "1.1") {
  return "M-SEARCH * HTTP/" + version + "\r\nHOST: 239.255.255.250:1900\r\n" + fields + "\r\n";
}

}  // namespace

TEST(SsdpTexts, AliveByebyeAndResponseForEveryKind) {
  // Kind n uses targets[n - 1]; the nullptr for kind 2 means its target is built from kUdn
  // instead.
  const char* targets[] = {"upnp:rootdevice", nullptr,
                           "urn:schemas-upnp-org:device:MediaServer:1",
                           "urn:schemas-upnp-org:service:ConnectionManager:1",
                           "urn:schemas-upnp-org:service:ContentDirectory:1"};
  for (int kind = 1; kind <= 5; ++kind) {
    // Kind 1 gives "upnp:rootdevice", and kind 2 gives "uuid:" followed by kUdn.
    std::string nt = targets[kind - 1] ? targets[kind - 1] : "uuid:" + kUdn;
    // Kind 2's USN is the bare "uuid:<udn>"; every other kind appends "::" and its target, e.g.
    // kind 1 gives "uuid:<udn>::upnp:rootdevice".
    std::string usn = "uuid:" + kUdn + (kind == 2 ? "" : "::" + nt);
    EXPECT_EQ(MediaServer_SsdpTarget(kUdn, kind), nt);
    EXPECT_EQ(MediaServer_SsdpAliveText(kUdn, kind, Address("10.213.0.1"), 49152, 1800),
              "NOTIFY * HTTP/1.1\r\nLOCATION: http://10.213.0.1:49152/\r\n"
              "HOST: 239.255.255.250:1900\r\n"
              "SERVER: WINDOWS, UPnP/1.0, Zolta Nimbleweft/1.0.2777\r\nNTS: ssdp:alive\r\n"
              "USN: " + usn + "\r\nCACHE-CONTROL: max-age=1800\r\nNT: " + nt + "\r\n\r\n");
    // A byebye carries no LOCATION, SERVER or CACHE-CONTROL, and it ends with Content-Length: 0.
    EXPECT_EQ(MediaServer_SsdpByebyeText(kUdn, kind),
              "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNTS: ssdp:byebye\r\n"
              "USN: " + usn + "\r\nNT: " + nt + "\r\nContent-Length: 0\r\n\r\n");
    // The search response carries the same target in ST where NOTIFY uses NT, plus an empty EXT:
    // field.
    EXPECT_EQ(MediaServer_SsdpSearchResponseText(kUdn, kind, Address("127.0.0.1"), 8080, 100),
              "HTTP/1.1 200 OK\r\nLOCATION: http://127.0.0.1:8080/\r\nEXT:\r\n"
              "SERVER: WINDOWS, UPnP/1.0, Zolta Nimbleweft/1.0.2777\r\n"
              "USN: " + usn + "\r\nCACHE-CONTROL: max-age=100\r\nST: " + nt + "\r\n\r\n");
  }
}

TEST(SsdpSearch, AcceptsOnlyWellFormedDiscoverRequests) {
  const std::string man = "MAN: \"ssdp:discover\"\r\n";
  const std::string st = "ST: ssdp:all\r\n";
  // The table shows that MX above 10 is clamped to 10 (120 and 4294967295 both give 10), while
  // 4294967296 is rejected as beyond 32 bits. Field names match in any case and MAN may carry ";
  // x" after the value. The quoted value itself must match exactly, so "SSDP:discover" fails. Only
  // HTTP/1.1 and the "*" path are accepted.
  struct Case {
    std::string head;
    bool accepted;
    int mx;
  } cases[] = {
      {MSearch(man + st + "MX: 3\r\n"), true, 3},
      {MSearch(man + st + "MX: 0\r\n"), true, 0},
      {MSearch(man + st + "MX: 120\r\n"), true, 10},
      {MSearch(man + st + "MX: 4294967295\r\n"), true, 10},
      {MSearch(man + st), false, 0},                             // no MX
      {MSearch(man + st + "MX: abc\r\n"), false, 0},             // letters
      {MSearch(man + st + "MX: -1\r\n"), false, 0},              // sign
      {MSearch(man + st + "MX: +1\r\n"), false, 0},              // sign
      {MSearch(man + st + "MX: 3a\r\n"), false, 0},              // trailing letters
      {MSearch(man + st + "MX: 4294967296\r\n"), false, 0},      // out of range
      {MSearch(man + st + "MX:\r\n"), false, 0},                 // empty
      {MSearch("MAN: ssdp:discover\r\n" + st + "MX: 1\r\n"), false, 0},   // no quotes
      {MSearch("MAN: \"SSDP:discover\"\r\n" + st + "MX: 1\r\n"), false, 0},
      {MSearch("man: \"ssdp:discover\"; x\r\nst: ssdp:all\r\nmx: 2\r\n"), true, 2},
      {MSearch(man + st + "MX: 1\r\n", "1.0"), false, 0},        // version
      {"M-SEARCH / HTTP/1.1\r\n" + man + st + "MX: 1\r\n\r\n", false, 0},  // path
  };
  for (const Case& c : cases) {
    Search s = Check(c.head);
    EXPECT_EQ(s.accepted, c.accepted) << c.head;
    // mx is compared only for accepted heads; a rejected case's expected 0 is never checked.
    if (c.accepted) {
      EXPECT_EQ(s.mx, c.mx) << c.head;
    }
  }
  // The last ST wins; none gives an empty target.
  Search s = Check(MSearch(man + "ST: upnp:rootdevice\r\nST: ssdp:all\r\nMX: 1\r\n"));
  // With two ST fields the later one, "ssdp:all", is the target.
  EXPECT_EQ(s.target, "ssdp:all");
  // A search without any ST field is still accepted when MAN and MX are valid.
  s = Check(MSearch(man + "MX: 1\r\n"));
  EXPECT_TRUE(s.accepted);
  EXPECT_EQ(s.target, "");
}

// The cases show the rules: "ssdp:all" selects all five kinds, the uuid must match exactly, and a
// trailing "x" selects none. The MediaServer device accepts ":1", ":0" and an empty version, but
// not ":2" or ":10". ContentDirectory:3 and an empty target select nothing.
TEST(SsdpSearch, TargetsSelectKinds) {
  struct Case {
    std::string target;
    // The kinds are expected in ascending order.
    std::vector<int> kinds;
  } cases[] = {
      {"upnp:rootdevice", {1}},
      {"ssdp:all", {1, 2, 3, 4, 5}},
      {"uuid:" + kUdn, {2}},
      {"uuid:" + kUdn + "x", {}},
      {"urn:schemas-upnp-org:device:MediaServer:1", {3}},
      {"urn:schemas-upnp-org:device:MediaServer:0", {3}},
      {"urn:schemas-upnp-org:device:MediaServer:", {3}},
      {"urn:schemas-upnp-org:device:MediaServer:2", {}},
      {"urn:schemas-upnp-org:device:MediaServer:10", {}},
      {"urn:schemas-upnp-org:service:ConnectionManager:1", {4}},
      {"urn:schemas-upnp-org:service:ContentDirectory:1", {5}},
      {"urn:schemas-upnp-org:service:ContentDirectory:3", {}},
      {"urn:schemas-upnp-org:device:MediaRenderer:1", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // The results are compared as vectors, so order and duplicates count, not only membership.
    EXPECT_EQ(MediaServer_SsdpKindsForTarget(c.target, kUdn), c.kinds) << c.target;
  }
}

TEST(SsdpSearch, AnsweredFromOneAddressOfTheArrivalInterface) {
  // eth (2) holds two subnets, wifi (3) one, lo (1) the loopback address.
  auto entry = [](const char* address, const char* netmask, unsigned interface_index) {
    // The address and netmask come from inet_addr, in network byte order like the addresses passed
    // to the function under test.
    QeshLocalAddress local;
    local.address = Address(address);
    local.netmask = Address(netmask);
    local.interface_index = interface_index;
    return local;
  };
  const std::vector<QeshLocalAddress> addresses = {
      entry("192.168.1.10", "255.255.255.0", 2), entry("172.17.0.1", "255.255.0.0", 2),
      entry("10.8.0.5", "255.255.255.0", 3), entry("127.0.0.1", "255.0.0.0", 1)};
  struct Case {
    const char* why;
    unsigned arrival_interface;
    const char* reply_address;
    const char* searcher;
    const char* answer;  // "0.0.0.0": not answered
  } cases[] = {
      {"the address a reply leaves from", 2, "172.17.0.1", "172.17.5.5", "172.17.0.1"},
      {"the searcher's subnet when the reply leaves elsewhere", 2, "10.8.0.5", "192.168.1.7",
       "192.168.1.10"},
      {"else the interface's first address", 2, "10.8.0.5", "203.0.113.9", "192.168.1.10"},
      {"another interface's address is never named", 3, "192.168.1.10", "192.168.1.7",
       "10.8.0.5"},
      {"a local searcher over loopback", 1, "192.168.1.10", "192.168.1.10", "127.0.0.1"},
      {"an interface we hold nothing on: the reply address", 9, "10.8.0.5", "10.8.0.77",
       "10.8.0.5"},
      {"... only when it is ours", 9, "10.9.9.9", "10.9.9.8", "0.0.0.0"},
      {"arrival unknown: the reply address", 0, "192.168.1.10", "192.168.1.7", "192.168.1.10"},
  };
  for (const Case& c : cases) {
    // The returned address is turned back into dotted text; on a mismatch, c.why names the rule
    // that broke.
    EXPECT_EQ(QeshAddressText(MediaServer_SsdpAnswerAddress(addresses, c.arrival_interface,
                                                            Address(c.reply_address),
                                                            Address(c.searcher))),
              c.answer)
        << c.why;
  }
}
