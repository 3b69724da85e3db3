#include "runtime/local_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdlib>

namespace {

// The index of the interface an address entry belongs to. An address with a
// label ("eth0:1") belongs to the interface before the colon.
unsigned InterfaceIndex(const char* name) {
  if (name == nullptr) return 0;
  // The alias label is cut off because if_nametoindex knows only the base name; an unknown name
  // yields index 0.
  std::string interface_name(name);
  size_t colon = interface_name.find(':');
  if (colon != std::string::npos) interface_name.resize(colon);
  return if_nametoindex(interface_name.c_str());
}

// A missing or non-IPv4 address gives 0, so an entry without a netmask stores 0.
uint32_t AddressOf(const sockaddr* address) {
  return address != nullptr && address->sa_family == AF_INET
             ? reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr
             : 0;
}

}  // namespace

std::vector<QeshLocalAddress> QeshGetLocalAddresses() {
  std::vector<QeshLocalAddress> found;
  QeshLocalAddress loopback;
  loopback.address = htonl(INADDR_LOOPBACK);
  loopback.netmask = htonl(0xff000000u);
  struct ifaddrs* interfaces = nullptr;
  // When getifaddrs fails, the result holds only the loopback entry.
  if (getifaddrs(&interfaces) == 0) {
    for (struct ifaddrs* it = interfaces; it != nullptr; it = it->ifa_next) {
      if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
      if ((it->ifa_flags & IFF_LOOPBACK) != 0) {
        if (AddressOf(it->ifa_addr) == loopback.address) {
          loopback.interface_index = InterfaceIndex(it->ifa_name);
        }
        continue;
      }
      if ((it->ifa_flags & IFF_UP) == 0) continue;
      QeshLocalAddress entry;
      entry.address = AddressOf(it->ifa_addr);
      entry.netmask = AddressOf(it->ifa_netmask);
      entry.interface_index = InterfaceIndex(it->ifa_name);
      found.push_back(entry);
    }
    freeifaddrs(interfaces);
  }
  found.push_back(loopback);
  return found;
}

int QeshGetLocalIPAddressList(uint32_t** list) {
  std::vector<QeshLocalAddress> found = QeshGetLocalAddresses();
  // The list always contains the loopback entry, so the allocation is never zero-sized.
  uint32_t* out = static_cast<uint32_t*>(std::malloc(found.size() * sizeof(uint32_t)));
  if (out == nullptr) {
    *list = nullptr;
    return 0;
  }
  for (size_t i = 0; i < found.size(); ++i) out[i] = found[i].address;
  *list = out;
  return static_cast<int>(found.size());
}

std::string QeshAddressText(uint32_t address) {
  // The zeroed buffer makes a failed conversion return an empty string.
  char text[INET_ADDRSTRLEN] = {0};
  struct in_addr in;
  in.s_addr = address;
  inet_ntop(AF_INET, &in, text, sizeof(text));
  return text;
}
