/*
 * Builds the SSDP texts the device sends (alive NOTIFY, byebye NOTIFY and M-SEARCH response) and
 * decides whether and how a search is answered. Each text takes its USN suffix and NT/ST from the
 * kind number through UsnSuffix and TargetParts, so the texts of one kind name the same target. On
 * the search side, CheckSearch validates the request, AnswerAddress picks the local address to
 * answer from, and KindsForTarget maps the ST to the kinds to answer with. No socket or shared
 * state is touched.
 */
#include "upnp/ssdp_texts.h"

#include <strings.h>

#include <climits>
#include <cstdio>
#include <cstring>

#include "http/packet.h"
#include "runtime/local_address.h"
#include "runtime/text_utils.h"

namespace {

// The server word of every SSDP text.
constexpr char kOsWord[] = "WINDOWS";

// These prefixes end at the colon, so VersionAtMostOne reads the version digits directly after
// them.
constexpr char kMediaServerType[] = "urn:schemas-upnp-org:device:MediaServer:";
constexpr char kConnectionManagerType[] = "urn:schemas-upnp-org:service:ConnectionManager:";
constexpr char kContentDirectoryType[] = "urn:schemas-upnp-org:service:ContentDirectory:";

// USN suffix and NT/ST of the kinds 1 to 5; kind 2 puts the UDN into its NT.
const char* UsnSuffix(int kind) {
  // Any kind outside 1 to 4, kind 5 included, falls to the ContentDirectory suffix.
  switch (kind) {
    case kSsdpRootDevice: return "::upnp:rootdevice";
    case kSsdpDeviceUuid: return "";
    case kSsdpMediaServer: return "::urn:schemas-upnp-org:device:MediaServer:1";
    case kSsdpConnectionManager: return "::urn:schemas-upnp-org:service:ConnectionManager:1";
    default: return "::urn:schemas-upnp-org:service:ContentDirectory:1";
  }
}

// The NT/ST in two parts, as the texts are filled.
void TargetParts(const std::string& udn, int kind, std::string* first, std::string* second) {
  // Kind 2 must be handled first: its suffix is empty, so skipping two characters would run past
  // its end. Kind 3 gives first = "urn:schemas-upnp-org:device:MediaServer:1" and an empty second.
  if (kind == kSsdpDeviceUuid) {
    *first = "uuid:";
    *second = udn;
  } else {
    *first = UsnSuffix(kind) + 2;  // the type after "::"
    second->clear();
  }
}


// The name is compared case-insensitively and by full length, so "mx" matches "MX" but "MXX" does
// not.
bool NameIs(const QeshPacketField* field, const char* name) {
  size_t length = std::strlen(name);
  return field->name_length == static_cast<int>(length) &&
         strncasecmp(field->name, name, length) == 0;
}

// MX must be digits only and fit an unsigned 32-bit number.
bool ParseMx(const char* text, int length, int* mx) {
  // An empty value is rejected as invalid, not read as 0.
  if (length <= 0) return false;
  unsigned long long value = 0;
  for (int i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
    // Checked after every digit, so the value cannot wrap: "4294967296" is rejected.
    if (value > UINT32_MAX) return false;
  }
  *mx = value > 10 ? 10 : static_cast<int>(value);
  return true;
}

// The version number after a type prefix: its leading digits, 0 without any.
bool VersionAtMostOne(const std::string& target, const char* prefix) {
  size_t length = std::strlen(prefix);
  // The prefix must match exactly, case included.
  if (target.size() < length || target.compare(0, length, prefix) != 0) return false;
  unsigned long long version = 0;
  // Reading stops at the first non-digit, and any text after the version is ignored.
  for (size_t i = length; i < target.size() && target[i] >= '0' && target[i] <= '9'; ++i) {
    version = version * 10 + static_cast<unsigned>(target[i] - '0');
    // Fails as soon as the number passes 1: ":1" passes, ":2" fails, ":10" fails at its second
    // digit, and a prefix followed by no digit passes as version 0.
    if (version > 1) return false;
  }
  return version <= 1;
}

}  // namespace

std::string MediaServer_SsdpTarget(const std::string& udn, int kind) {
  std::string first, second;
  TargetParts(udn, kind, &first, &second);
  return first + second;
}

std::string MediaServer_SsdpAliveText(const std::string& udn, int kind, uint32_t address,
                                      int port, int max_age) {
  std::string first, second;
  TargetParts(udn, kind, &first, &second);
  return QeshText_Format(
      "NOTIFY * HTTP/1.1\r\nLOCATION: http://%s:%d/\r\nHOST: 239.255.255.250:1900\r\n"
      "SERVER: %s, UPnP/1.0, Zolta Nimbleweft/1.0.2777\r\nNTS: ssdp:alive\r\nUSN: uuid:%s%s\r\n"
      "CACHE-CONTROL: max-age=%d\r\nNT: %s%s\r\n\r\n",
      QeshAddressText(address).c_str(), port, kOsWord, udn.c_str(), UsnSuffix(kind), max_age,
      first.c_str(), second.c_str());
}

std::string MediaServer_SsdpByebyeText(const std::string& udn, int kind) {
  std::string first, second;
  TargetParts(udn, kind, &first, &second);
  return QeshText_Format(
      "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNTS: ssdp:byebye\r\nUSN: uuid:%s%s\r\n"
      "NT: %s%s\r\nContent-Length: 0\r\n\r\n",
      udn.c_str(), UsnSuffix(kind), first.c_str(), second.c_str());
}

std::string MediaServer_SsdpSearchResponseText(const std::string& udn, int kind,
                                               uint32_t address, int port, int max_age) {
  std::string first, second;
  TargetParts(udn, kind, &first, &second);
  return QeshText_Format(
      "HTTP/1.1 200 OK\r\nLOCATION: http://%s:%d/\r\nEXT:\r\n"
      "SERVER: %s, UPnP/1.0, Zolta Nimbleweft/1.0.2777\r\nUSN: uuid:%s%s\r\n"
      "CACHE-CONTROL: max-age=%d\r\nST: %s%s\r\n\r\n",
      QeshAddressText(address).c_str(), port, kOsWord, udn.c_str(), UsnSuffix(kind), max_age,
      first.c_str(), second.c_str());
}

bool MediaServer_SsdpCheckSearch(const QeshPacket* packet, std::string* target, int* mx) {
  // Only the first character of the path is checked.
  if (packet->path_length < 1 || packet->path[0] != '*') return false;
  if (packet->version_length != 3 || std::strncmp(packet->version, "1.1", 3) != 0) return false;
  bool discover = false;
  bool have_mx = false;
  bool have_target = false;
  // The quotes belong to the expected value, so a MAN of ssdp:discover without quotes does not
  // qualify; longer values are accepted by prefix.
  static const char kDiscover[] = "\"ssdp:discover\"";
  for (const QeshPacketField* field = packet->first_field; field; field = field->next) {
    if (NameIs(field, "ST")) {
      // A later ST replaces an earlier one. For MX, the last valid value wins, since ParseMx
      // writes only on success.
      target->assign(field->value, static_cast<size_t>(field->value_length));
      have_target = true;
    } else if (NameIs(field, "MAN")) {
      if (field->value_length >= static_cast<int>(sizeof(kDiscover) - 1) &&
          std::strncmp(field->value, kDiscover, sizeof(kDiscover) - 1) == 0) {
        discover = true;
      }
    } else if (NameIs(field, "MX")) {
      if (ParseMx(field->value, field->value_length, mx)) have_mx = true;
    }
  }
  // A search with no ST still returns true, with an empty target, for which KindsForTarget yields
  // nothing.
  if (!have_target) target->clear();
  return discover && have_mx;
}

uint32_t MediaServer_SsdpAnswerAddress(const std::vector<QeshLocalAddress>& addresses,
                                       unsigned arrival_interface, uint32_t reply_address,
                                       uint32_t searcher) {
  const QeshLocalAddress* first = nullptr;
  const QeshLocalAddress* on_searchers_subnet = nullptr;
  bool reply_is_ours = false;
  for (const QeshLocalAddress& local : addresses) {
    // Accumulated over every address, on any interface, for the final fallback.
    reply_is_ours = reply_is_ours || local.address == reply_address;
    // With an arrival interface of 0, only the reply-address fallback can answer.
    if (arrival_interface == 0 || local.interface_index != arrival_interface) continue;
    // The reply's own source address on the arrival interface wins at once.
    if (local.address == reply_address) return reply_address;
    if (first == nullptr) first = &local;
    if (on_searchers_subnet == nullptr &&
        (local.address & local.netmask) == (searcher & local.netmask)) {
      on_searchers_subnet = &local;
    }
  }
  if (on_searchers_subnet != nullptr) return on_searchers_subnet->address;
  if (first != nullptr) return first->address;
  return reply_is_ours ? reply_address : 0;
}

std::vector<int> MediaServer_SsdpKindsForTarget(const std::string& target,
                                                const std::string& udn) {
  std::vector<int> kinds;
  // An empty target asks for no kinds.
  if (target.empty()) return kinds;
  if (target == "upnp:rootdevice") {
    kinds.push_back(kSsdpRootDevice);
  } else if (target == "ssdp:all") {
    // "ssdp:all" gives kinds 1 to 5 in order; it matches none of the type prefixes below, so no
    // kind is repeated.
    for (int kind = 1; kind <= kSsdpKindCount; ++kind) kinds.push_back(kind);
  } else if (target == "uuid:" + udn) {
    kinds.push_back(kSsdpDeviceUuid);
  }
  // These three are checked one after another, whatever matched above.
  if (VersionAtMostOne(target, kMediaServerType)) kinds.push_back(kSsdpMediaServer);
  if (VersionAtMostOne(target, kConnectionManagerType)) kinds.push_back(kSsdpConnectionManager);
  if (VersionAtMostOne(target, kContentDirectoryType)) kinds.push_back(kSsdpContentDirectory);
  return kinds;
}
