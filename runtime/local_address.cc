#include "runtime/local_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdlib>
#include <vector>

int QeshGetLocalIPAddressList(uint32_t** list) {
  std::vector<uint32_t> found;
  struct ifaddrs* interfaces = nullptr;
  if (getifaddrs(&interfaces) == 0) {
    for (struct ifaddrs* it = interfaces; it != nullptr; it = it->ifa_next) {
      if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
      if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_LOOPBACK) != 0) continue;
      found.push_back(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
    }
    freeifaddrs(interfaces);
  }
  found.push_back(htonl(INADDR_LOOPBACK));
  uint32_t* out = static_cast<uint32_t*>(std::malloc(found.size() * sizeof(uint32_t)));
  if (out == nullptr) {
    *list = nullptr;
    return 0;
  }
  for (size_t i = 0; i < found.size(); ++i) out[i] = found[i];
  *list = out;
  return static_cast<int>(found.size());
}

std::string QeshAddressText(uint32_t address) {
  char text[INET_ADDRSTRLEN] = {0};
  struct in_addr in;
  in.s_addr = address;
  inet_ntop(AF_INET, &in, text, sizeof(text));
  return text;
}
