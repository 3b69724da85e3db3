// The host's IPv4 addresses, for the per-address SSDP sockets and the URLs
// the device hands out, with the interface that holds each one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One IPv4 address of the host.
struct QeshLocalAddress {
  uint32_t address = 0;          // network byte order
  uint32_t netmask = 0;          // network byte order
  unsigned interface_index = 0;  // the interface that holds it; 0 when not known
};

// The IPv4 addresses of every interface that is up and not a loopback, in
// the order the system reports them, followed by 127.0.0.1 as the last
// entry (on the loopback interface). Any thread.
std::vector<QeshLocalAddress> QeshGetLocalAddresses();

// The same list as bare addresses: stores in *list a new array (free it with
// free()) of the addresses in network byte order and returns the number of
// entries, loopback included. Any thread.
int QeshGetLocalIPAddressList(uint32_t** list);

// The dotted form of an address in network byte order.
std::string QeshAddressText(uint32_t address);
