// The SSDP message texts of the device and the rules by which it decides
// whether and what to answer to an M-SEARCH. Pure functions, so every text
// can be checked without sockets; upnp/ssdp.cc sends them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// The kinds a search target asks for, in answering order; empty for none.
std::vector<int> MediaServer_SsdpKindsForTarget(const std::string& target,
                                                const std::string& udn);
