// Event subscriptions of the two services: SUBSCRIBE (new or renewal) and
// UNSUBSCRIBE on "/ConnectionManager/event" and "/ContentDirectory/event",
// the stored values of the five evented state variables, and the NOTIFY
// requests that carry them to the subscribers through the stack's web client.
//
// The eventing state belongs to the stack. Its subscriber lists and values
// are guarded by the stack's lock (MediaServer_Lock()); lock order: the
// stack's lock, then the web client's. The handlers run on the chain thread
// (asserted in debug builds); the setters may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "upnp/gena_subscribers.h"

struct QeshPacket;
struct QeshWebClient;
struct QeshWebSession;

// The evented state variables, in the order their values are stored.
enum class MediaServer_EventedVariable {
  kSourceProtocolInfo,    // ConnectionManager
  kSinkProtocolInfo,      // ConnectionManager
  kCurrentConnectionIDs,  // ConnectionManager
  kContainerUpdateIDs,    // ContentDirectory
  kSystemUpdateID,        // ContentDirectory
};
constexpr int kMediaServerEventedVariableCount = 5;

// The eventing state: the web client that carries the notifications, the
// two subscriber lists and the five stored values (escaped, indexed by
// MediaServer_EventedVariable). The stack owns one (MediaServer::eventing);
// MediaServer_CreateEventing makes one that stands alone. The lists, the
// values and `closed` are guarded by MediaServer_Lock(); `client` is set
// once, before any request comes in.
struct MediaServer_Eventing {
  MediaServer_Eventing() = default;
  MediaServer_Eventing(const MediaServer_Eventing&) = delete;
  MediaServer_Eventing& operator=(const MediaServer_Eventing&) = delete;

  QeshWebClient* client = nullptr;
  MediaServer_SubscriberList connection_manager;
  MediaServer_SubscriberList content_directory;
  std::string values[kMediaServerEventedVariableCount];
  bool closed = false;
};

// A state of its own, with empty values and lists, that notifies through
// client.
MediaServer_Eventing* MediaServer_CreateEventing(QeshWebClient* client);
// Takes every subscriber out of its list and stops notifying; a setter called
// afterwards only stores its value. Notifications still under way end through
// the web client, which must outlive nothing of this record but the lock.
void MediaServer_CloseEventing(MediaServer_Eventing* eventing);
// Closes (if needed) and frees the record.
void MediaServer_DestroyEventing(MediaServer_Eventing* eventing);

// Stores a value (XML-escaped) and notifies every live subscriber of its
// service. Any thread.
void MediaServer_SetEventedValue(MediaServer_Eventing* eventing,
                                 MediaServer_EventedVariable variable, const char* text);
void MediaServer_SetEventedSystemUpdateID(MediaServer_Eventing* eventing, uint32_t value);
// The stored (escaped) value. Any thread.
std::string MediaServer_GetEventedValue(MediaServer_Eventing* eventing,
                                        MediaServer_EventedVariable variable);

// The SUBSCRIBE of `request` from peer_address, received on the local
// interface local_address (both network order): returns the answer to send.
// A new subscription finds room while its service holds fewer than
// kMediaServerMaxSubscribers live subscribers, and fewer than
// kMediaServerMaxSubscribersPerHost from peer_address; else it gets
// "412 Too Many Subscribers". Expiry runs on QeshClock_NowMs.
// When a new subscription was granted, *initial is set to it (with a
// reference held): pass it to MediaServer_SendInitialEvent once the answer
// has gone out.
std::string MediaServer_Subscribe(MediaServer_Eventing* eventing, QeshPacket* request,
                                  uint32_t peer_address, uint32_t local_address,
                                  MediaServer_Subscriber** initial);
// Sends the current values of the subscriber's service to it alone, SEQ 0,
// and drops the reference MediaServer_Subscribe took.
void MediaServer_SendInitialEvent(MediaServer_Eventing* eventing,
                                  MediaServer_Subscriber* subscriber);
// The UNSUBSCRIBE of `request`: returns the answer to send.
std::string MediaServer_Unsubscribe(MediaServer_Eventing* eventing, QeshPacket* request);

// The front door's entry points: answer the request on the session (raw,
// ending the exchange) and, for a new subscription, send the initial event.
void MediaServer_HandleSubscribe(MediaServer_Eventing* eventing, QeshWebSession* session,
                                 QeshPacket* request);
void MediaServer_HandleUnsubscribe(MediaServer_Eventing* eventing, QeshWebSession* session,
                                   QeshPacket* request);

// Live subscribers of a service path ("/ContentDirectory/event"); -1 for any
// other path. For diagnostics and tests.
int MediaServer_GetSubscriberCount(MediaServer_Eventing* eventing, const char* path);
