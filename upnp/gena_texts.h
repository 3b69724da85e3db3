// The texts of event subscriptions and notifications, and the checks on what
// a subscriber asks for: subscription IDs, granted time-outs, callback URLs
// and which callback hosts the device is willing to send to. Plain functions:
// no lock, no socket, no state.
#pragma once

#include <cstdint>
#include <string>

// "uuid:" and 8-4-4-4-12 hexadecimal digits.
constexpr int kMediaServerSidLength = 41;
// No subscription lives longer than this without a renewal.
constexpr long kMediaServerMaxSubscriptionSeconds = 300;

// Writes a fresh subscription ID and a terminating zero to out (42 bytes).
// The digits come from the kernel's random source, so that a SID cannot be
// guessed from the time or from other SIDs and used to cancel or renew
// another control point's subscription.
void MediaServer_MakeSid(char* out);

// The seconds granted for a Timeout field value ("Second-60"); null when the
// request has none. "Second-infinite", a missing field and anything that does
// not split into two parts at "-" ask for 7200; what is asked is read as its
// leading decimal digits and lowered to 300.
long MediaServer_GrantedSeconds(const char* timeout, int length);

// The destination a Callback field names.
struct MediaServer_Callback {
  uint32_t address = 0;  // IPv4, network order
  uint16_t port = 80;
  std::string path;      // as written in the URL, not yet escaped
};

// Reads the last URL of a Callback value ("<http://10.0.0.5:49152/evt>").
// True when it names a dotted IPv4 host (and a port from 1 to 65535, 80
// when none is given); false when it has no "://" or names anything else.
bool MediaServer_ParseCallback(const char* value, int length, MediaServer_Callback* out);

// The netmask of the local interface that holds `local_address` (network
// order); 255.255.255.255 when no interface holds it.
uint32_t MediaServer_InterfaceNetmask(uint32_t local_address);

// Whether an address (network order) belongs to one of this host's interfaces.
bool MediaServer_IsOwnAddress(uint32_t address);

// Whether the device may send notifications to `callback_address`: the
// subscriber's own address, or an address on the subnet of the local
// interface (`local_address` with `netmask`) that received the subscription.
// A subscriber on loopback is this host, so any address of this host
// (`callback_is_own`) is its own too. Everything else would let anyone make
// the device send traffic to hosts of their choosing. Addresses in network
// order.
bool MediaServer_IsCallbackAllowed(uint32_t callback_address, uint32_t subscriber_address,
                                   uint32_t local_address, uint32_t netmask,
                                   bool callback_is_own = false);

// The answer to a granted subscription or renewal.
std::string MediaServer_SubscribeAnswer(const char* sid, long seconds);
// The answer to an UNSUBSCRIBE: 200 "OK" when found, 412 "Invalid SID".
std::string MediaServer_UnsubscribeAnswer(bool found);

extern const char kMediaServerPreconditionFailed[];
extern const char kMediaServerTooManySubscribers[];
extern const char kMediaServerInvalidServiceName[];

// Property texts, without the outer angle brackets that the NOTIFY text adds.
// Values are inserted as given (the stack stores them already escaped).
std::string MediaServer_PropertyText(const char* name, const std::string& value);
std::string MediaServer_ConnectionManagerInitialProperty(const std::string& source,
                                                         const std::string& sink,
                                                         const std::string& connection_ids);
std::string MediaServer_ContentDirectoryInitialProperty(const std::string& container_update_ids,
                                                        const std::string& system_update_id);

// The whole NOTIFY request for one subscriber: request line with the
// (escaped) callback path, HOST with the dotted callback address and port,
// SID, SEQ and the property-set body.
std::string MediaServer_FormatNotify(const std::string& path, uint32_t address, uint16_t port,
                                     const char* sid, uint32_t seq, const std::string& property);
