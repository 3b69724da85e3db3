// The host's IPv4 addresses, for the per-address SSDP sockets and the URLs
// the device hands out.
#pragma once

#include <cstdint>
#include <string>

// Stores in *list a new array (free it with free()) of the IPv4 addresses, in
// network byte order, of every interface that is up and not a loopback, in
// the order the system reports them, followed by 127.0.0.1 as the last
// entry; returns the number of entries, loopback included. Any thread.
int QeshGetLocalIPAddressList(uint32_t** list);

// The dotted form of an address in network byte order.
std::string QeshAddressText(uint32_t address);
