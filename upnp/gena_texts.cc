/*
 * Builds the HTTP texts of eventing and checks what a subscription request asks for, with no
 * shared state. SIDs come from getrandom. Time-outs and callbacks are read from raw field bytes
 * bounded by explicit lengths. The interface queries read getifaddrs afresh on each call. The
 * answer and NOTIFY builders format fixed headers with snprintf and wrap property texts that are
 * already escaped.
 */
#include "upnp/gena_texts.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

const char kMediaServerPreconditionFailed[] =
    "HTTP/1.1 412 Precondition Failed\r\nContent-Length: 0\r\n\r\n";
const char kMediaServerTooManySubscribers[] =
    "HTTP/1.1 412 Too Many Subscribers\r\nContent-Length: 0\r\n\r\n";
const char kMediaServerInvalidServiceName[] =
    "HTTP/1.1 412 Invalid Service Name\r\nContent-Length: 0\r\n\r\n";

namespace {

constexpr char kServerWords[] = "WINDOWS, UPnP/1.0, Zolta Nimbleweft/1.0.2777";

// Loops because getrandom may return fewer bytes than asked or be interrupted (EINTR); a return of
// 0 just tries again.
void FillRandom(unsigned char* out, size_t length) {
  size_t filled = 0;
  while (filled < length) {
    ssize_t n = getrandom(out + filled, length - filled, 0);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // getrandom only fails on kernels without it; there is no sound
      // fallback that keeps SIDs unguessable, so refuse to go on.
      std::perror("[DMS] getrandom");
      std::abort();
    }
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Needs 42 bytes: "uuid:", 32 hex digits, 4 dashes and a zero; the dashes go before digits 8, 12,
// 16 and 20, giving the 8-4-4-4-12 groups.
void MediaServer_MakeSid(char* out) {
  unsigned char random[16];
  FillRandom(random, sizeof random);
  static const char kHex[] = "0123456789abcdef";
  std::memcpy(out, "uuid:", 5);
  int at = 5;
  for (int digit = 0; digit < 32; ++digit) {
    if (digit == 8 || digit == 12 || digit == 16 || digit == 20) out[at++] = '-';
    // Each random byte yields two digits, high nibble first: 0xa7 gives "a7".
    unsigned char byte = random[digit / 2];
    out[at++] = kHex[(digit % 2 == 0) ? (byte >> 4) : (byte & 0x0f)];
  }
  out[at] = '\0';
}

long MediaServer_GrantedSeconds(const char* timeout, int length) {
  // The default goes through the same digit loop below, so a missing or unusable field reads 7,
  // 72, 720 and returns 300.
  const char* seconds = "7200";
  int seconds_length = 4;
  if (timeout != nullptr) {
    const char* dash = static_cast<const char*>(std::memchr(timeout, '-', length));
    if (dash != nullptr) {
      const char* second = dash + 1;
      int second_length = static_cast<int>(timeout + length - second);
      // Only the first dash splits: "Second-1-2" has another dash in its tail and falls back to
      // the default.
      bool two_parts = std::memchr(second, '-', second_length) == nullptr;
      bool infinite = second_length == 8 && strncasecmp(second, "INFINITE", 8) == 0;
      if (two_parts && !infinite) {
        seconds = second;
        seconds_length = second_length;
      }
    }
  }
  long value = 0;
  // Only leading digits count: "Second-60abc" gives 60 and "Second-abc" gives 0. The cap returns
  // as soon as it is passed, so "Second-99999999999" stops at 999 and returns 300, before the
  // value can overflow.
  for (int i = 0; i < seconds_length && IsDigit(seconds[i]); ++i) {
    value = value * 10 + (seconds[i] - '0');
    if (value > kMediaServerMaxSubscriptionSeconds) return kMediaServerMaxSubscriptionSeconds;
  }
  return value;
}

bool MediaServer_ParseCallback(const char* value, int length, MediaServer_Callback* out) {
  // Several URLs may be listed; the last one counts.
  const char* url = nullptr;
  for (int i = 0; i + 3 <= length; ++i) {
    if (std::memcmp(value + i, "://", 3) == 0) url = value + i + 3;
  }
  if (url == nullptr) return false;
  int url_length = static_cast<int>(value + length - url);
  // The closing angle bracket of the field's syntax is no part of the URL.
  if (url_length > 0 && url[url_length - 1] == '>') --url_length;

  const char* slash = static_cast<const char*>(std::memchr(url, '/', url_length));
  int hostport_length = slash ? static_cast<int>(slash - url) : url_length;
  out->path = slash ? std::string(slash, url + url_length - slash) : std::string("/");

  const char* colon = static_cast<const char*>(std::memchr(url, ':', hostport_length));
  int host_length = colon ? static_cast<int>(colon - url) : hostport_length;
  // 15 characters is the longest dotted quad, so the 16-byte buffer holds any IPv4 text; a host
  // name fails inet_pton.
  if (host_length <= 0 || host_length > 15) return false;
  char host[16];
  std::memcpy(host, url, host_length);
  host[host_length] = '\0';
  in_addr address{};
  if (inet_pton(AF_INET, host, &address) != 1) return false;
  out->address = address.s_addr;

  out->port = 80;
  if (colon != nullptr) {
    const char* port = colon + 1;
    int port_length = static_cast<int>(url + hostport_length - port);
    // At most five digits keeps the number under 100000 before the range check: "49152" passes,
    // while "0" and "70000" are refused.
    if (port_length <= 0 || port_length > 5) return false;
    long number = 0;
    for (int i = 0; i < port_length; ++i) {
      if (!IsDigit(port[i])) return false;
      number = number * 10 + (port[i] - '0');
    }
    if (number < 1 || number > 65535) return false;
    out->port = static_cast<uint16_t>(number);
  }
  return true;
}

// All ones, kept when no interface matches or getifaddrs fails, narrows the subnet to
// local_address alone in IsCallbackAllowed.
uint32_t MediaServer_InterfaceNetmask(uint32_t local_address) {
  uint32_t netmask = 0xffffffffu;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return netmask;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr ||
        entry->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (address->sin_addr.s_addr == local_address) {
      netmask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr;
      break;
    }
  }
  freeifaddrs(list);
  return netmask;
}

bool MediaServer_IsOwnAddress(uint32_t address) {
  // Any 127.x.x.x counts without a lookup; ntohl puts the first octet in the top byte.
  if ((ntohl(address) >> 24) == 127) return true;
  bool own = false;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  for (ifaddrs* entry = list; entry != nullptr && !own; entry = entry->ifa_next) {
    own = entry->ifa_addr != nullptr && entry->ifa_addr->sa_family == AF_INET &&
          reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == address;
  }
  freeifaddrs(list);
  return own;
}

bool MediaServer_IsCallbackAllowed(uint32_t callback_address, uint32_t subscriber_address,
                                   uint32_t local_address, uint32_t netmask,
                                   bool callback_is_own) {
  if (callback_address == subscriber_address) return true;
  if ((ntohl(subscriber_address) >> 24) == 127 && callback_is_own) return true;
  // With no known local interface, only the subscriber's own address was accepted above.
  if (local_address == 0) return false;
  return (callback_address & netmask) == (local_address & netmask);
}

std::string MediaServer_SubscribeAnswer(const char* sid, long seconds) {
  char text[256];
  std::snprintf(text, sizeof text,
                "HTTP/1.1 200 OK\r\nSERVER: %s\r\nSID: %s\r\nTIMEOUT: Second-%ld\r\n"
                "Content-Length: 0\r\n\r\n",
                kServerWords, sid, seconds);
  return text;
}

std::string MediaServer_UnsubscribeAnswer(bool found) {
  return found ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
               : "HTTP/1.1 412 Invalid SID\r\nContent-Length: 0\r\n\r\n";
}

// Gives "SystemUpdateID>5</SystemUpdateID" for ("SystemUpdateID", "5"); FormatNotify's body start
// ends in '<' and its end begins with '>', closing both tags.
std::string MediaServer_PropertyText(const char* name, const std::string& value) {
  std::string text = name;
  text += '>';
  text += value;
  text += "</";
  text += name;
  return text;
}

std::string MediaServer_ConnectionManagerInitialProperty(const std::string& source,
                                                         const std::string& sink,
                                                         const std::string& connection_ids) {
  // Chains three properties by closing and reopening e:property between them, and still leaves the
  // outer brackets for FormatNotify.
  return "SourceProtocolInfo>" + source +
         "</SourceProtocolInfo></e:property><e:property><SinkProtocolInfo>" + sink +
         "</SinkProtocolInfo></e:property><e:property><CurrentConnectionIDs>" + connection_ids +
         "</CurrentConnectionIDs";
}

std::string MediaServer_ContentDirectoryInitialProperty(const std::string& container_update_ids,
                                                        const std::string& system_update_id) {
  return "ContainerUpdateIDs>" + container_update_ids +
         "</ContainerUpdateIDs></e:property><e:property><SystemUpdateID>" + system_update_id +
         "</SystemUpdateID";
}

std::string MediaServer_FormatNotify(const std::string& path, uint32_t address, uint16_t port,
                                     const char* sid, uint32_t seq, const std::string& property) {
  static const char kBodyStart[] =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><e:propertyset "
      "xmlns:e=\"urn:schemas-upnp-org:event-1-0\"><e:property><";
  static const char kBodyEnd[] = "></e:property></e:propertyset>";
  // Content-Length is summed from the pieces; each sizeof minus 1 drops a literal's terminating
  // zero.
  size_t body_length = sizeof kBodyStart - 1 + property.size() + sizeof kBodyEnd - 1;

  char host[INET_ADDRSTRLEN];
  in_addr in{};
  in.s_addr = address;
  inet_ntop(AF_INET, &in, host, sizeof host);

  char head[512];
  std::snprintf(head, sizeof head,
                "SERVER: %s\r\nHOST: %s:%u\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
                "NT: upnp:event\r\nNTS: upnp:propchange\r\nSID: %s\r\nSEQ: %u\r\n"
                "Content-Length: %zu\r\n\r\n",
                kServerWords, host, static_cast<unsigned>(port), sid, seq, body_length);
  std::string text;
  text.reserve(path.size() + std::strlen(head) + body_length + 32);
  text += "NOTIFY ";
  text += path;
  text += " HTTP/1.1\r\n";
  text += head;
  text += kBodyStart;
  text += property;
  text += kBodyEnd;
  return text;
}
