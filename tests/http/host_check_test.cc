#include "http/host_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A machine with one LAN address and the name "mediabox".
const std::vector<uint32_t> kAddresses = {inet_addr("10.213.0.1")};

TEST(HostCheck, SpellingsOfThisMachineAndOthers) {
  struct Case {
    const char* host;
    bool ours;
  } cases[] = {
      // Names, case and a trailing dot aside.
      {"localhost", true},
      {"LocalHost.", true},
      {"localhost:52000", true},
      {"mediabox", true},
      {"MEDIABOX.:80", true},
      {"mediabox.evil.example", false},
      {"localhost.evil.example", false},
      {"evil.example", false},
      {"evil.example:52000", false},
      // IPv4 as browsers read it.
      {"10.213.0.1", true},
      {" 10.213.0.1:52000 ", true},
      {"10.213.0.1.", true},
      {"10.213.1", true},          // the last part fills two bytes
      {"181731329", true},         // one decimal number
      {"0xa.0xd5.0.1", true},      // hexadecimal parts
      {"012.0325.0.01", true},     // octal parts
      {"0x0AD50001", true},
      {"10.213.0.2", false},
      {"181731330", false},
      {"127.0.0.1", true},         // loopback, the whole of 127/8
      {"127.1", true},
      {"2130706433", true},
      {"127.255.255.254", true},
      {"0.0.0.0", false},
      {"10.213.0.1.5", false},     // five parts: a name, and not ours
      {"10.213.0.256", false},
      {"10.213.65536", false},
      {"4294967296", false},
      {"1e.0.0.1", false},
      {"09.0.0.1", false},         // not octal
      {"10.213..1", false},
      // IPv6 in brackets.
      {"[::1]", true},
      {"[::1]:52000", true},
      {"[::ffff:10.213.0.1]", true},
      {"[::ffff:127.0.0.1]:80", true},
      {"[::ffff:10.213.0.2]", false},
      {"[2001:db8::1]", false},
      {"[fe80::1%25lo]", false},   // zone identifiers are not taken
      {"[::1", false},
      {"::1", false},
      {"[::1]x", false},
      // Not a host at all.
      {"", false},
      {"   ", false},
      {"user@localhost", false},
      {"local%68ost", false},
      {"localhost:port", false},
      {"localhost:65536", false},
      {"localhost:80:80", false},
      {"localhost/x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QeshHost_IsThisMachine(c.host, kAddresses, "mediabox"), c.ours) << "'" << c.host << "'";
  }
  // Without a host name no name but localhost is ours.
  EXPECT_FALSE(QeshHost_IsThisMachine("mediabox", kAddresses, ""));
  EXPECT_FALSE(QeshHost_IsThisMachine("", kAddresses, ""));
}

TEST(HostCheck, IPv4Literals) {
  struct Case {
    const char* text;
    const char* address;  // null: not an address
  } cases[] = {
      {"1.2.3.4", "1.2.3.4"},       {"0x7f.1", "127.0.0.1"},    {"017700000001", "127.0.0.1"},
      {"4294967295", "255.255.255.255"}, {"1.2.65535", "1.2.255.255"}, {"0x", "0.0.0.0"},
      {"1.2.3.4.", "1.2.3.4"},      {"4294967296", nullptr},    {"1.2.3.256", nullptr},
      {"1.2.65536", nullptr},       {"1..2", nullptr},          {"", nullptr},
      {".", nullptr},               {"1.2.3.4..", nullptr},     {"0x1g", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<uint32_t> got = QeshHost_ParseIPv4(c.text);
    if (c.address == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, inet_addr(c.address)) << c.text;
    }
  }
}

}  // namespace
