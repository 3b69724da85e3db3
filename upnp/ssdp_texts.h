// The SSDP message texts of the device and the rules by which it decides
// whether and what to answer to an M-SEARCH. Pure functions, so every text
// can be checked without sockets; upnp/ssdp.cc sends them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/local_address.h"

struct QeshPacket;

// The advertisement kinds, numbered in the order they are scheduled.
enum MediaServer_SsdpKind {
  kSsdpRootDevice = 1,
  kSsdpDeviceUuid = 2,
  kSsdpMediaServer = 3,
  kSsdpConnectionManager = 4,
  kSsdpContentDirectory = 5,
};
constexpr int kSsdpKindCount = 5;

// "uuid:" + udn for the kind's NT/ST (kind 2), else the kind's type text.
std::string MediaServer_SsdpTarget(const std::string& udn, int kind);

// The texts, with udn the plain device UDN (no "uuid:"), the address in
// network byte order, the web server's port and max_age the notify period.
std::string MediaServer_SsdpAliveText(const std::string& udn, int kind, uint32_t address,
                                      int port, int max_age);
std::string MediaServer_SsdpByebyeText(const std::string& udn, int kind);
std::string MediaServer_SsdpSearchResponseText(const std::string& udn, int kind,
                                               uint32_t address, int port, int max_age);

// Checks a parsed M-SEARCH: path "*...", version "1.1", MAN beginning with
// "\"ssdp:discover\"" and a valid MX. On success stores the search target
// (empty when the request has none) and MX lowered to 10, and returns true.
bool MediaServer_SsdpCheckSearch(const QeshPacket* packet, std::string* target, int* mx);

// The one local address (network order) an M-SEARCH is answered from and
// names in LOCATION, given where it arrived (QeshAsyncSocket_GetArrival) and
// the searcher's address. Of our addresses on the arrival interface: the one
// a reply goes out from, else the one on the searcher's subnet, else the
// first. Where we hold no address on that interface, the reply address when
// it is one of ours. 0 when there is none: the search is not answered.
uint32_t MediaServer_SsdpAnswerAddress(const std::vector<QeshLocalAddress>& addresses,
                                       unsigned arrival_interface, uint32_t reply_address,
                                       uint32_t searcher);

// The kinds a search target asks for, in answering order; empty for none.
std::vector<int> MediaServer_SsdpKindsForTarget(const std::string& target,
                                                const std::string& udn);
